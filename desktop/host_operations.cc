// The bridge messages that ask the host to do what only it can: send on the push connection,
// export, print, import and download files, open windows and switch accounts. Each reads its
// payload (and, for some, the store) on the calling thread and becomes one host callback; export,
// print and import are answered when the host reports back.
#include <optional>
#include <string>

#include "desktop/host_text.h"
#include "desktop/native_bridge.h"
#include "platform/clock.h"
#include "proto/api.pb.h"
#include "proto/bridge.pb.h"
#include "proto/http-common.pb.h"
#include "proto/syncer.pb.h"
#include "syncer/app/application.h"
#include "syncer/core/base/id.h"
#include "syncer/core/base/log.h"
#include "syncer/core/database/database.h"
#include "syncer/core/search/autocomplete.h"

namespace syncer {
namespace {

using proto::bridge::ExportFileType;
using proto::bridge::FromJs;
using proto::bridge::FromJsResponse;

// What an import answer says when the host could not carry the import out.
constexpr char kImportNetworkError[] =
    "We could not connect to Orva. There may be a problem with your network connection, or there "
    "may be a temporary error with the service.";

// The request id of an import that the host started itself, which no script request waits for.
constexpr int32_t kHostImport = -1;

// The file-type text of an export, or nothing for a type that cannot be exported.
std::optional<std::string> ExportFileTypeText(ExportFileType type) {
  switch (type) {
    case proto::bridge::PDF:
      return "pdf";
    case proto::bridge::DOCX:
      return "docx";
    case proto::bridge::HTML:
      return "html";
    case proto::bridge::XLSX:
      return "xlsx";
    case proto::bridge::CSV:
      return "csv";
    default:
      return std::nullopt;
  }
}

}  // namespace

void NativeBridge::SendPresence(const FromJs& message) {
  Session session = message.send_presence().session();
  // Whatever the script wrote, the session is this window's, on this device, now.
  session.set_user_id(database_->user_id());
  session.set_session_id(window_session_id_);
  session.set_device(proto::http::Device_Type_WINDOWS);
  session.set_now(timestamp() / 1000);
  if (callbacks_.WebSocketMessage) callbacks_.WebSocketMessage(session.SerializePartialAsString());
}

void NativeBridge::SendTransientSections(const FromJs& message) {
  Session session;
  session.set_transient_sections_packet(message.send_transient_sections().packet());
  if (callbacks_.WebSocketMessage) callbacks_.WebSocketMessage(session.SerializePartialAsString());
}

std::string NativeBridge::DocumentTitle(const Document& document) {
  if (document.has_title()) return FromUtf8(document.title());
  // Without a host translation, the text as it stands.
  const std::string untitled = "Untitled";
  return callbacks_.Translate ? callbacks_.Translate(untitled) : untitled;
}

void NativeBridge::ExportToFile(const FromJs& message) {
  const int32_t request_id = message.request_id();
  const FromJs::ExportToFile& payload = message.export_to_file();
  const std::optional<std::string> file_type = ExportFileTypeText(payload.file_type());
  if (!file_type) {
    ExportedToFile(request_id, false);
    return;
  }
  // The export reads the document from the service, which should have the latest edits.
  application_->SavePayloads();
  if (ID::IsTempId(payload.document_id())) {
    ExportedToFile(request_id, false);
    return;
  }
  Document document;
  if (!database_->LoadObject(payload.document_id(), &document, true)) return;
  const std::string title = DocumentTitle(document);
  if (!callbacks_.ExportToFile) return;
  callbacks_.ExportToFile(request_id, title, *file_type, FromUtf8(payload.document_id()),
                          FromUtf8(payload.secret_path()), FromUtf8(payload.table_id()),
                          FromUtf8(payload.document_html()), FromUtf8(payload.print_options()),
                          FromUtf8(payload.blob_ids()));
}

void NativeBridge::PrintDocument(const FromJs& message) {
  const int32_t request_id = message.request_id();
  const FromJs::PrintDocument& payload = message.print_document();
  application_->SavePayloads();
  if (ID::IsTempId(payload.document_id())) {
    PrintedDocument(request_id, false);
    return;
  }
  Document document;
  if (!database_->LoadObject(payload.document_id(), &document, true)) return;
  // The host names a file after the title.
  std::string title = DocumentTitle(document);
  RemoveFromString(&title, "/");
  RemoveFromString(&title, "\\");
  if (!callbacks_.PrintDocument) return;
  callbacks_.PrintDocument(request_id, title, FromUtf8(payload.document_id()),
                           FromUtf8(payload.secret_path()), FromUtf8(payload.document_html()),
                           FromUtf8(payload.print_options()), FromUtf8(payload.blob_ids()));
}

void NativeBridge::ExportedToFile(int32_t request_id, bool success) {
  RunCounted("ExportedToFile", [&] {
    FromJsResponse answer;
    answer.mutable_export_to_file()->set_success(success);
    Respond(request_id, answer);
  });
}

void NativeBridge::PrintedDocument(int32_t request_id, bool success) {
  RunCounted("PrintedDocument", [&] {
    FromJsResponse answer;
    answer.mutable_print_document()->set_success(success);
    Respond(request_id, answer);
  });
}

void NativeBridge::ImportFile(const FromJs& message) {
  if (!callbacks_.ImportFile) return;
  callbacks_.ImportFile(message.request_id(), FromUtf8(message.import_file().folder_id()));
}

void NativeBridge::ImportedFile(int32_t request_id, const std::optional<std::string>& fetch_bytes,
                                bool error) {
  RunCounted("ImportedFile", [&] {
    FromJsResponse answer;
    bool failed = error;
    if (fetch_bytes) {
      proto::api::ImportFileResponse response;
      if (!response.ParsePartialFromString(*fetch_bytes)) {
        // Part of an answer could hold a thread the import never made.
        LOG(ERROR) << "Could not parse the import answer: " << fetch_bytes->size() << " bytes";
        failed = true;
      } else if (response.show_failure_message()) {
        answer.mutable_import_file()->set_error_message(response.failure_message());
      } else {
        application_->UpdateFromNetwork(response.syncer_response(), Source_Type_PARTIAL);
        if (request_id == kHostImport) {
          if (callbacks_.OpenWindow) callbacks_.OpenWindow(FromUtf8(response.thread_id()), "");
          return;
        }
        answer.mutable_import_file()->set_thread_id(response.thread_id());
      }
    }
    if (failed) answer.mutable_import_file()->set_error_message(kImportNetworkError);
    Respond(request_id, answer);
  });
}

void NativeBridge::DownloadFile(const FromJs& message) {
  if (!callbacks_.DownloadFile) return;
  const FromJs::DownloadFile& payload = message.download_file();
  std::optional<std::string> secret_path;
  if (payload.has_secret_path()) secret_path = FromUtf8(payload.secret_path());
  callbacks_.DownloadFile(FromUtf8(payload.thread_id()), secret_path,
                          FromUtf8(payload.file().hash()), FromUtf8(payload.file().name()));
}

void NativeBridge::OpenWindow(const FromJs& message) {
  const FromJs::OpenObjectInNewWindow& payload = message.open_object_in_new_window();
  std::string object_id = payload.object_id();
  if (object_id.empty()) {
    if (payload.secret_path().empty()) {
      LOG(ERROR) << "OPEN_OBJECT_IN_NEW_WINDOW with no parameter";
      return;
    }
    if (!database_->autocomplete()->GetIdForSecretPath(payload.secret_path(), &object_id)) {
      // The path itself grants access to the object: only its length goes to the log.
      LOG(ERROR) << "Unknown secret path of " << payload.secret_path().size() << " bytes";
      return;
    }
  }
  if (callbacks_.OpenWindow) {
    callbacks_.OpenWindow(FromUtf8(object_id), FromUtf8OrNull(payload.secret_path()));
  }
}

void NativeBridge::SwitchAccount(const FromJs& message) {
  if (!callbacks_.SwitchAccount) return;
  const std::string& user_id = message.switch_account().user_id();
  std::optional<std::string> multi_account_id;
  User self;
  if (database_->LoadObject(database_->user_id(), &self, true) && self.has_multi_account_id()) {
    multi_account_id = FromUtf8(self.multi_account_id());
  }
  std::optional<std::string> email;
  std::optional<std::string> company_id;
  User target;
  if (database_->LoadObject(user_id, &target, true)) {
    if (target.emails_size() > 0) email = FromUtf8(target.emails(0).address());
    if (target.has_company_data() && target.company_data().has_id()) {
      company_id = FromUtf8(target.company_data().id());
    }
  }
  callbacks_.SwitchAccount(FromUtf8(user_id), email, company_id, multi_account_id);
}

void NativeBridge::jsInitialized() {
  if (!callbacks_.Initialize) return;
  RunCounted("jsInitialized", [&] { callbacks_.Initialize(); });
}

void NativeBridge::RemoveFromString(std::string* text, const std::string& remove) {
  if (remove.empty()) return;
  for (size_t at = text->find(remove); at != std::string::npos; at = text->find(remove)) {
    text->erase(at, remove.size());
  }
}

}  // namespace syncer
