// Who the desktop program is to the desktop: names, the single-instance
// identifier and the window's options.
#pragma once

namespace qm::shell {

inline constexpr char kAppName[] = "Quillmere";
inline constexpr char kAppDescription[] = "AI Model Forwarding Proxy";
inline constexpr char kProgramName[] = "quillmere";

// The single-instance identifier is "orrelin-quillmere". GApplication keeps
// one instance per session bus under an application id, and an id needs at
// least two dot-separated elements, so the identifier is carried under our
// reverse-DNS prefix with its hyphen turned into an underscore (hyphens are
// discouraged in bus names and turn into underscores in object paths). The
// session bus gives exactly what the identifier means: one instance per
// desktop session, the second start's arguments forwarded to the first and
// its exit status handed back; a private bus (tests) is a world of its own.
inline constexpr char kInstanceIdentifier[] = "orrelin-quillmere";
inline constexpr char kApplicationId[] = "network.orrelin.orrelin_quillmere";

// Embedded resources (see shell/CMakeLists.txt): the page under web/, the
// icons under icons/ and tray/.
inline constexpr char kResourceBase[] = "/network/orrelin/quillmere";

// The page is served from the binary under this scheme and host.
inline constexpr char kPageScheme[] = "app";
inline constexpr char kPageURL[] = "app://quillmere/";

inline constexpr int kWindowWidth = 800;
inline constexpr int kWindowHeight = 540;
inline constexpr int kWindowMinWidth = 600;
inline constexpr int kWindowMinHeight = 400;

}  // namespace qm::shell
