// The company handlers: memberships and invitations of a company, and the company's own
// settings. Both are local edits.

#include <string>

#include "proto/files.pb.h"
#include "proto/handlers/companies.pb.h"
#include "proto/syncer.pb.h"
#include "proto/teams-common.pb.h"
#include "syncer/app/handlers/handler_table.h"
#include "syncer/app/handlers/handlers.h"
#include "syncer/app/handlers/local_edit.h"
#include "syncer/app/handlers/members.h"
#include "syncer/app/handlers/user_record.h"
#include "syncer/app/sync/metrics.h"
#include "syncer/core/database/database.h"
#include "syncer/core/store/storage.h"

namespace syncer {

namespace handlers {

std::span<const HandlerEntry> CompanyHandlers() {
  // Static, because the returned span only points at the entries and has to stay valid after the
  // call.
  static constexpr HandlerEntry kEntries[] = {
      Entry<&Handlers::UpdateCompanyMembers>(proto::handlers::UPDATE_COMPANY_MEMBERS),
      Entry<&Handlers::UpdateCompany>(proto::handlers::UPDATE_COMPANY),
  };
  return kEntries;
}

}  // namespace handlers

namespace {

// The logo with `image` in place of any image of its size, before the first image at least as
// wide, so that the images stay ordered by width.
proto::files::Images MergeLogoImage(const proto::files::Images& logo,
                                    const proto::files::Image& image) {
  // Relies on the stored images being in order of width already. With widths 32, 64 and 128 and a
  // new 64x64 image, 32 is copied, the new image goes in before the stored 64, that one is dropped
  // if it is 64x64 too, and 128 follows.
  proto::files::Images merged;
  bool inserted = false;
  for (const proto::files::Image& stored : logo.images()) {
    // Comes before the size check below: an image of equal size must first make room for the new
    // one and only then be skipped, or the new one would land after the next image.
    if (!inserted && stored.width() >= image.width()) {
      *merged.add_images() = image;
      inserted = true;
    }
    // Both sides must match. A stored 64x32 image survives a new 64x64 one and follows it.
    if (stored.width() == image.width() && stored.height() == image.height()) continue;
    *merged.add_images() = stored;
  }
  // Reached when the logo had no images or when the new one is wider than all of them.
  if (!inserted) *merged.add_images() = image;
  return merged;
}

}  // namespace

bool Handlers::UpdateCompanyMembers(const proto::handlers::UpdateCompanyMembers_Request& request,
                                    proto::handlers::UpdateCompanyMembers_Response* /*response*/,
                                    Changes* changes) {
  // All the lists below work on this one edit, which is committed once at the end. An unknown
  // company returns before anything is changed.
  LocalEdit edit(database_->storage(), changes);
  const Company* company = edit.Find<Company>(request.company_id(), true);
  if (company == nullptr) return false;
  // An id that is not found is passed over without a metric, and the rest of the request still
  // applies.
  const auto set_disabled = [&](const std::string& id, bool disabled, const char* event) {
    CompanyMember* member = edit.Find<CompanyMember>(id, true);
    if (member == nullptr) return;
    member->set_disabled(disabled);
    edit.MarkDirty(member, "disabled");
    metrics_->RecordMetric(event, {{"company_id", company->id()}, {"user_id", member->user_id()}});
  };
  // Disabling runs before enabling, so a member named in both lists ends up enabled, with both
  // metrics recorded.
  for (const std::string& id : request.disable_member_ids()) {
    set_disabled(id, true, "disable_company_member");
  }
  for (const std::string& id : request.enable_member_ids()) {
    set_disabled(id, false, "enable_company_member");
  }
  for (const proto::users::AddressBookContact& contact : request.invite_contacts()) {
    CreateInvitedCompanyMember(&edit, request.company_id(), contact);
  }
  for (const std::string& user_id : request.invite_user_ids()) {
    CreateInvitedCompanyMember(&edit, request.company_id())->set_user_id(user_id);
  }
  for (const std::string& id : request.remove_invited_member_ids()) {
    InvitedCompanyMember* invitation = edit.Find<InvitedCompanyMember>(id, true);
    if (invitation == nullptr) continue;
    // A withdrawn invitation is not deleted: the record stays and its level says that it is
    // removed.
    invitation->set_level(proto::teams::InvitedCompanyMemberEnum_Level_REMOVED);
    edit.MarkDirty(invitation, "level");
  }
  for (const std::string& id : request.remind_invited_member_ids()) {
    // For an invitation that was also withdrawn above, this finds the same working copy, so both
    // changes are kept.
    InvitedCompanyMember* invitation = edit.Find<InvitedCompanyMember>(id, true);
    if (invitation == nullptr) continue;
    invitation->set_send_reminder(true);
    edit.MarkDirty(invitation, "send_reminder");
  }
  return edit.Commit();
}

bool Handlers::UpdateCompany(const proto::handlers::UpdateCompany_Request& request,
                             proto::handlers::UpdateCompany_Response* /*response*/,
                             Changes* changes) {
  LocalEdit edit(database_->storage(), changes);
  Company* company = edit.Find<Company>(request.company_id(), true);
  if (company == nullptr) return false;
  // Written also when nothing of it changes.
  edit.MarkChanged(company);
  // A whole logo takes precedence, and an image sent along with it is ignored. A single image is
  // merged into the stored logo instead.
  if (request.has_logo()) {
    *company->mutable_logo() = request.logo();
    edit.MarkDirty(company, "logo");
  } else if (request.has_logo_image()) {
    *company->mutable_logo() = MergeLogoImage(company->logo(), request.logo_image());
    edit.MarkDirty(company, "logo");
  }
  // Presence decides, not content: a field that is set but empty overwrites the stored value,
  // while one that is not set leaves it alone.
  if (request.has_name()) {
    company->set_name(request.name());
    edit.MarkDirty(company, "name");
  }
  if (request.has_subdomain()) {
    company->set_subdomain(request.subdomain());
    edit.MarkDirty(company, "subdomain");
  }
  if (request.has_slack_team()) {
    // Only the settings of a team already in the list are replaced, and as a whole, so settings
    // left out of the request are reset. An id that is not in the list adds no team and marks
    // nothing dirty.
    for (Company_SlackTeam& team : *company->mutable_slack_teams()) {
      if (team.team_id() != request.slack_team().team_id()) continue;
      *team.mutable_settings() = request.slack_team().settings();
      edit.MarkDirty(company, "slack_teams");
      break;
    }
  }
  if (request.has_element_preferences()) {
    // Updates two fields of the company together: the preferences themselves, and a list of the
    // keys touched by this request.
    MergeElementPreferences(request.element_preferences(), company->mutable_element_preferences(),
                            company->mutable_dirty_element_preferences());
    edit.MarkDirty(company, "element_preferences");
  }
  return edit.Commit();
}

}  // namespace syncer
