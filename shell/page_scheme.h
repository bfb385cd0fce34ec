// The page comes from the binary: app://quillmere/<path> is served from the
// embedded bundle (the folder that holds index.html is the web root). The
// scheme counts as secure and CORS-enabled, so the page is a secure context
// with the origin app://quillmere and needs neither network nor files.
#pragma once

#include <webkit/webkit.h>

namespace qm::shell {

// Once per web context, before the page loads.
void registerPageScheme(WebKitWebContext* context);

// The MIME type we answer for a path, by its extension.
const char* pageContentType(const char* path);

}  // namespace qm::shell
