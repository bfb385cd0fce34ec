#include "shell/page_scheme.h"

#include <string>
#include <string_view>

#include "shell/identity.h"

namespace qm::shell {
namespace {

constexpr std::string_view kHost = "quillmere";
constexpr char kPageOrigin[] = "app://quillmere";

void fail(WebKitURISchemeRequest* request, const std::string& message) {
  GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, message.c_str());
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

void serve(WebKitURISchemeRequest* request, gpointer) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
  bool ourHost =
      parsed != nullptr && g_uri_get_host(parsed) != nullptr && g_uri_get_host(parsed) == kHost;
  if (parsed != nullptr) g_uri_unref(parsed);
  if (!ourHost) return fail(request, "no such page");

  std::string path = webkit_uri_scheme_request_get_path(request);
  if (path.empty() || path == "/") path = "/index.html";
  std::string resource = std::string(kResourceBase) + "/web" + path;
  gsize size = 0;
  // The lookup supplies the size the response needs, and it turns a missing file into a not-found
  // reply before any stream is opened.
  if (!g_resources_get_info(resource.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, &size, nullptr,
                            nullptr))
    return fail(request, "no such page: " + path);
  GInputStream* stream =
      g_resources_open_stream(resource.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
  if (stream == nullptr) return fail(request, "no such page: " + path);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, gint64(size));
  webkit_uri_scheme_response_set_content_type(response, pageContentType(path.c_str()));
  // Module scripts and other crossorigin loads are CORS requests even from
  // the page's own origin; without this header WebKit drops them.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Access-Control-Allow-Origin", kPageOrigin);
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes them
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

}  // namespace

const char* pageContentType(const char* path) {
  static constexpr std::pair<std::string_view, const char*> types[] = {
      {".html", "text/html"},    {".js", "text/javascript"},    {".mjs", "text/javascript"},
      {".css", "text/css"},      {".json", "application/json"}, {".map", "application/json"},
      {".svg", "image/svg+xml"}, {".png", "image/png"},         {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},   {".gif", "image/gif"},         {".webp", "image/webp"},
      {".ico", "image/x-icon"},  {".woff", "font/woff"},        {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},      {".txt", "text/plain"},        {".wasm", "application/wasm"},
  };
  std::string_view p = path;
  // The first table entry whose extension ends the path wins. For example, app.js.map gets
  // application/json, and a path with no listed ending falls back to application/octet-stream.
  for (const auto& [extension, type] : types)
    if (p.ends_with(extension)) return type;
  return "application/octet-stream";
}

void registerPageScheme(WebKitWebContext* context) {
  webkit_web_context_register_uri_scheme(context, kPageScheme, serve, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kPageScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kPageScheme);
}

}  // namespace qm::shell
