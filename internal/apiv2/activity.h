// The account's activity feed and its signed-in devices: the fixed lists the
// callers check their input against. The operations are Session's
// (session.h); the texts are ActivityEvent's Label and Where (records.h).
#pragma once

#include <string>
#include <vector>

namespace davevizida::apiv2 {

// The categories of the activity feed, in the order they are offered:
// "security", "sharing", "billing", "files".
const std::vector<std::string>& ActivityCategories();

}  // namespace davevizida::apiv2
