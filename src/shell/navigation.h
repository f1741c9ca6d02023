// Where the window's page may go. The main frame shows only the program's own
// pages. A frame inside them may show a document of the web or a data: address
// (each with an origin of its own, which gets nothing native), never one of
// the program's origin or scheme, a local file, or a document that would run
// with the page's own origin (about:blank, about:srcdoc, blob:, javascript:):
// no page of the program uses frames, and a frame of its origin could reach
// the native channel. A frame's srcdoc document needs no navigation request,
// so the client layer keeps frames from it and the shell applies this check
// to its address (ShellPage::frame_kept_from).
#pragma once

#include <QUrl>

namespace zelvane::shell {

bool navigation_allowed(const QUrl& url, bool main_frame);

}  // namespace zelvane::shell
