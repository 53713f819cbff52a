// The factory of the web view bridge's native API delegates: one for every API of the bridge's
// channel table. (The generated set-up installs no handler for an API left without a delegate;
// its channels would get the empty reply.)
#pragma once

#include "plugins/webview_flutter_wkwebview/messages.h"

namespace webview {

ProxyApiDelegates makeProxyApiDelegates();

}  // namespace webview
