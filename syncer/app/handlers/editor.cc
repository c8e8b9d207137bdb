// What the document editor asks of the core: storing the sections it changed, a dump of a
// thread's local records for a diagnostic report, the first open of a thread, and the local
// snapshots of a document's content. The store merges the sections and keeps the snapshots;
// these handlers pass requests on and shape the answers.
#include <string>

#include "proto/handlers/documents.pb.h"
#include "proto/pblite/pblite.h"
#include "proto/rollouts.pb.h"
#include "proto/syncer.pb.h"
#include "syncer/app/handlers/handlers.h"
#include "syncer/app/sync/metrics.h"
#include "syncer/core/base/id.h"
#include "syncer/core/base/log.h"
#include "syncer/core/checksum/checksum.h"
#include "syncer/core/database/database.h"
#include "syncer/core/database/preferences.h"
#include "syncer/core/records/editor.h"
#include "syncer/core/store/storage.h"

namespace syncer {

namespace {

// Appends a copy of every stored record of `kind` that belongs to the thread to `records`.
template <typename Record>
void CollectThreadRecords(const Storage* storage, proto::id::Type kind,
                          const std::string& thread_id,
                          google::protobuf::RepeatedPtrField<Record>* records) {
  storage->ReadType(kind, [&](leveldb::Slice id, const google::protobuf::Message& stored) {
    const Record& record = static_cast<const Record&>(stored);
    if (record.thread_id() == thread_id) *records->Add() = record;
  });
}

}  // namespace

bool Handlers::UpdateFromEditor(const proto::handlers::UpdateFromEditor_Request& request,
                                proto::handlers::UpdateFromEditor_Response* response,
                                Changes* changes) {
  proto::rollouts::RolloutState rollouts;
  if (!database_->preferences()->GetRolloutState(&rollouts)) return false;
  // With position paths on, the store looks up only the document's sections that the edit
  // needs, so a keystroke costs the same in a long document as in a short one.
  return database_->storage()->UpdateFromEditor(request.thread_id(), request.document_id(),
                                                request.document_data(), changes, rollouts);
}

bool Handlers::GetEditorDiagnosticReport(
    const proto::handlers::GetEditorDiagnosticReport_Request& request,
    proto::handlers::GetEditorDiagnosticReport_Response* response, Changes* changes) {
  const std::string& thread_id = request.thread_id();
  const Storage* storage = database_->storage();
  Payload payload;
  if (ID::Type(thread_id) != proto::id::THREAD ||
      !storage->Read(thread_id, payload.add_threads(), true)) {
    return false;
  }
  // Every record of these kinds is looked at; the report is rare, and the thread's lists would
  // miss records the indexes leave out.
  CollectThreadRecords(storage, proto::id::THREAD_MEMBER, thread_id,
                       payload.mutable_thread_members());
  CollectThreadRecords(storage, proto::id::INVITED_THREAD_MEMBER, thread_id,
                       payload.mutable_invited_thread_members());
  CollectThreadRecords(storage, proto::id::DOCUMENT, thread_id, payload.mutable_documents());
  CollectThreadRecords(storage, proto::id::MESSAGE, thread_id, payload.mutable_messages());
  CollectThreadRecords(storage, proto::id::SECTION, thread_id, payload.mutable_sections());
  std::string report;
  pblite::WriteReport replaced;
  const bool written = payload.SerializePartialToPbLiteString(&report, &replaced);
  Editor::LogReplacements(replaced, "the editor report of " + thread_id);
  if (!written) return false;
  response->set_report(std::move(report));
  return true;
}

bool Handlers::RecordEditorLoad(const proto::handlers::RecordEditorLoad_Request& request,
                                proto::handlers::RecordEditorLoad_Response* response,
                                Changes* changes) {
  const std::string& thread_id = request.thread_id();
  if (ID::IsTempId(thread_id) || ID::Type(thread_id) != proto::id::THREAD) {
    LOG(ERROR) << "Bad thread: " << thread_id;
    return false;
  }
  Checksum* checksum = database_->checksum();
  // A first open counted for a marker that could not be read would be counted twice.
  switch (checksum->WasRootOpened(thread_id)) {
    case ReadResult::kFound:
      return true;
    case ReadResult::kFailed:
      return false;
    case ReadResult::kNotFound:
      break;
  }
  // A marker that fails to be stored only makes the next open count as a first one again.
  checksum->MarkRootOpened(thread_id);
  metrics_->RecordMetric(checksum->IsRootIdChecksummed(thread_id) ? "first_open_available"
                                                                  : "first_open_unavailable");
  return true;
}

bool Handlers::SaveLocalDocumentSnapshot(
    const proto::handlers::SaveLocalDocumentSnapshot_Request& request,
    proto::handlers::SaveLocalDocumentSnapshot_Response* response, Changes* changes) {
  LocalDocumentSnapshot snapshot;
  *snapshot.mutable_document_data() = request.document_data();
  snapshot.set_dom(request.dom());
  return database_->storage()->SaveLocalDocumentSnapshot(
      request.document_id(), snapshot, std::to_string(request.snapshot_ms()), changes);
}

bool Handlers::GetLocalDocumentSnapshots(
    const proto::handlers::GetLocalDocumentSnapshots_Request& request,
    proto::handlers::GetLocalDocumentSnapshots_Response* response, Changes* changes) {
  database_->storage()->GetLocalDocumentSnapshots(request.document_id(),
                                                  response->mutable_snapshots());
  return true;
}

}  // namespace syncer
