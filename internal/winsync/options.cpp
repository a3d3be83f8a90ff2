/*
 * Completes a caller's Options in place; a second run changes nothing, and ProviderID, IconPath,
 * AccountID and StateDir stay as given, even when empty.
 */
#include "internal/winsync/options.h"

namespace davevizida::winsync {

void setDefaults(Options& opt) {
  auto text = [](std::string& field, std::string_view value) {
    if (field.empty()) field = value;
  };
  text(opt.ProviderName, kDefaultProviderName);
  text(opt.ProviderVersion, kDefaultProviderVersion);
  text(opt.DisplayName, kDefaultDisplayName);
  text(opt.DeviceName, kDefaultDeviceName);
  auto span = [](base::Duration& field, base::Duration value) {
    // A deliberate zero cannot be told from an unset field: a PollInterval of 0 or -5 seconds
    // becomes 30 seconds, while 1 millisecond stays.
    if (field <= base::Duration::zero()) field = value;
  };
  span(opt.PollInterval, kDefaultPollInterval);
  span(opt.FullReconcileInterval, kDefaultFullReconcileInterval);
  span(opt.Debounce, kDefaultDebounce);
  if (opt.DeleteWorkers <= 0) opt.DeleteWorkers = kDefaultDeleteWorkers;
}

}  // namespace davevizida::winsync
