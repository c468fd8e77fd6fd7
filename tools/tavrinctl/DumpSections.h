/*
 * The sections of the daemon's dump, which tavrinctl checks its --dump arguments against before
 * it calls: a word that names none is a usage error, not a dump. tests/unit/DumpTest.cpp holds
 * this list to the daemon's own.
 */
#pragma once

namespace android {
namespace tavrin {

inline constexpr const char* kDumpSections[] = {"service", "commands", "recent", "state", "tools"};

}  // namespace tavrin
}  // namespace android
