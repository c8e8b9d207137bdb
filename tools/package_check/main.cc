// The smallest host: it opens a user's store in a new temporary folder, builds its indexes,
// opens a window, and shuts everything down in the host's order. It prints "ok" on success.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "desktop/application_bridge.h"
#include "desktop/native_bridge.h"

int main() {
  char folder[] = "/tmp/orva-package-check-XXXXXX";
  if (mkdtemp(folder) == nullptr) return 1;
  syncer::ApplicationBridge::SetMainThread();
  auto application = std::make_unique<syncer::ApplicationBridge>();
  const auto status =
      application->Initialize(folder, "abcAEuser01", "", "package-check/1", "Linux", 1,
                              std::nullopt, "https://api.orva.example", "", "", "");
  bool ok = status == syncer::ApplicationBridge::InitStatus::OK && application->InitializeIndexes();
  if (ok) {
    std::unique_ptr<syncer::NativeBridge> window = application->CreateNativeBridge(1);
    ok = window != nullptr;
    if (window) {
      window->ShutDown();
      window->Dispose();
    }
  }
  application->Dispose();
  std::filesystem::remove_all(folder);
  std::puts(ok ? "ok" : "failed");
  return ok ? 0 : 1;
}
