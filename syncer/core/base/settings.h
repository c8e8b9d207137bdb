#ifndef SYNCER_CORE_BASE_SETTINGS_H_
#define SYNCER_CORE_BASE_SETTINGS_H_

// The service's fixed addresses and names. They are configuration, not arguments: a build for
// another deployment changes them here and nowhere else.

namespace syncer::settings {

// The API of the production service. The store folder is always named for this address, whatever
// address a session talks to, so that one user keeps one store.
inline constexpr char kProductionApiBaseUrl[] = "https://api.orva.example";

// The domain that autocomplete assumes when the API address does not name one.
inline constexpr char kDefaultServiceDomain[] = "orva.example";

// A host name containing this marks an internal test server, whose stores are kept apart.
inline constexpr char kDevelopmentHostSuffix[] = ".dev.orva.example";

}  // namespace syncer::settings

#endif  // SYNCER_CORE_BASE_SETTINGS_H_
