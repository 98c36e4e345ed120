#include "update/install.h"

// Stand-in until the installing half joins: this build installs nothing.
namespace vantor::update {

orlo::Result<std::string> installed_tree(const std::string&) {
  return orlo::Error::message("failed to install update: not an installed copy");
}

void remove_install_leftovers(const std::string&) {}

orlo::Result<void> install_package(const std::string&, std::span<const std::uint8_t>, const InstallLimits&) {
  return orlo::Error::message("failed to install update: not an installed copy");
}

}  // namespace vantor::update
