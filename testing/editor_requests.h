// The editor's first words in a new document, as the interface sends them: the request that tests
// and the demo use to give a document made offline its text.
#ifndef TESTING_EDITOR_REQUESTS_H_
#define TESTING_EDITOR_REQUESTS_H_

#include <string>

#include "proto/handlers/documents.pb.h"
#include "proto/syncer.pb.h"
#include "syncer/core/base/id.h"

namespace syncer::testing {

// UPDATE_FROM_EDITOR for `thread`'s document with one new paragraph of `text`, under a new
// temporary section id.
inline proto::handlers::UpdateFromEditor_Request FirstParagraph(const Thread& thread,
                                                                const std::string& text) {
  proto::handlers::UpdateFromEditor_Request request;
  request.set_thread_id(thread.id());
  request.set_document_id(thread.document_id());
  Section* paragraph = request.mutable_document_data()->add_sections();
  paragraph->set_id(ID::NewTempId(proto::id::SECTION));
  paragraph->set_thread_id(thread.id());
  paragraph->set_document_id(thread.document_id());
  paragraph->set_position("m");
  paragraph->mutable_content()->mutable_text()->set_text(text);
  return request;
}

}  // namespace syncer::testing

#endif  // TESTING_EDITOR_REQUESTS_H_
