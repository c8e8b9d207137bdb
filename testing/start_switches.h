// The preferences that a start of the user's store decides on, by name: the marker of each
// one-time fix (set means done), the first-run switch of the thumbnail parcels, and the rollout
// state. A read of one of them that fails must stop the start before it decides anything on it.
// Written out here, apart from the code that reads them, so that a marker renamed by mistake,
// which would run its fix again on every store, fails the tests that use the list.
#ifndef TESTING_START_SWITCHES_H_
#define TESTING_START_SWITCHES_H_

#include <string>
#include <vector>

namespace syncer::testing {

inline const std::vector<std::string>& StartSwitches() {
  static const std::vector<std::string> names = {
      "perform_index_upgrade_THREAD_10",
      "perform_index_upgrade_FOLDER_8",
      "perform_index_upgrade_FOLDER_OBJECT_7",
      "perform_index_upgrade_CONTACT_6",
      "perform_index_upgrade_COMPANY_3",
      "perform_index_upgrade_WORKGROUP_12",
      "perform_index_upgrade_COMPANY_MEMBER_2",
      "perform_index_upgrade_WORKGROUP_MEMBER_9",
      "perform_index_upgrade_INVITED_COMPANY_MEMBER_2",
      "perform_index_upgrade_THREAD_MEMBER_1",
      "perform_index_upgrade_THREAD_MEMBER_2",
      "upgrade_companies_intercept_public_sharing2",
      "user_requests",
      "resync_folder_members",
      "resync_wg_members",
      "resync_folders_for_company_stub",
      "resync_threads_3",
      "resync_thread_members3",
      "resync_robot_thread_members",
      "local_document_snapshots_prelaunch_purge",
      "resource_manifest_parcels",
      "parcels_initialized",
      "rollout_state",
  };
  return names;
}

}  // namespace syncer::testing

#endif  // TESTING_START_SWITCHES_H_
