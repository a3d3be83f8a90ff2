// The program's version texts; the values are fixed when the program is built.
#pragma once

#include <string>

namespace davevizida::version {

// The program version text ("3.2.3").
const std::string& Version();
// The build's commit text ("03f24fa2a6").
const std::string& Commit();
// "DavevIzida/<version>", the User-Agent of every HTTP request.
std::string UserAgent();
// "Nimbo Zovaz <version> (<commit>)", for display.
std::string String();

}  // namespace davevizida::version
