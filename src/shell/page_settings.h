#pragma once
// The settings the page needs (tile service bases, links, the shared default Tianditu key, the
// COS domain of the upload-address hint), taken from the run-time configuration, so that an
// override by QUORVELIN_<NAME> reaches the page as it reaches the core. Both shells hand it to
// the page as the host service "app.settings": the window through its message handler, the
// browser mode behind the launch token like every bridge call.

#include <string>

namespace quorvelin {

// A JSON object with these keys, in this order, each a text:
// tiandituDefaultKey, tiandituTileBase, amapTileBase, tencentTileBase, osmTileBase, cosDomain,
// productPageUrl, tiandituSignupUrl, tiandituConsoleUrl, pageOriginHost.
std::string page_settings_json();

}  // namespace quorvelin
