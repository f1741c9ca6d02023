/*
 * Checks which addresses may be shown in the main frame and in frames inside a page. The first
 * test asks the rule directly with a table of addresses, each tried for both kinds of frame. The
 * second goes through a real page, whose hook records the addresses it refuses.
 */
#include "shell/navigation.h"
#include "shell/page.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QWebEngineProfile>
#include <unistd.h>

#include <string>
#include <vector>

using zelvane::shell::navigation_allowed;

TEST(Navigation, TheMainFrameStaysOnTheOriginAndFramesNeverShowIt) {
  struct Case {
    const char* url;
    bool main_frame;  // allowed in the main frame
    bool subframe;    // allowed in a frame inside a page
  };
  // No address passes in both columns: the local origin is for the main frame alone, and data:,
  // http: and https: for inner frames alone. "zelvane:localhost" has no "//", so its "localhost"
  // is a path and not a host.
  const std::vector<Case> cases = {
      {"zelvane://localhost/", true, false},
      {"zelvane://localhost/user/exam?x=1#q", true, false},
      {"zelvane://LOCALHOST/index.html", true, false},  // host names are case-insensitive
      {"zelvane://other/", false, false},
      {"zelvane://localhost.evil/", false, false},
      {"zelvane:localhost", false, false},
      {"about:blank", false, false},
      {"about:srcdoc", false, false},
      {"about:srcdoc#q", false, false},
      {"about:srcdoc?x=1", false, false},
      {"ABOUT:SRCDOC", false, false},
      {"data:text/html,<p>x</p>", false, true},
      {"blob:zelvane://localhost/4f0c7f3e-0000-4000-8000-000000000000", false, false},
      {"blob:https://example.com/4f0c7f3e-0000-4000-8000-000000000000", false, false},
      {"javascript:alert(1)", false, false},
      {"file:///etc/passwd", false, false},
      {"http://127.0.0.1:8080/", false, true},
      {"https://example.com/embed", false, true},
      {"ftp://example.com/", false, false},
      {"", false, false},
  };
  for (const Case& c : cases) {
    const QUrl url(QString::fromUtf8(c.url));
    EXPECT_EQ(navigation_allowed(url, true), c.main_frame) << c.url << " in the main frame";
    EXPECT_EQ(navigation_allowed(url, false), c.subframe) << c.url << " in a frame";
  }
}

// A frame the client layer kept from an address that no navigation request
// announces goes through the same check: a refused address gets its line.
TEST(Navigation, AFrameKeptFromAnAddressGoesThroughTheSameCheck) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  // Chromium's sandbox refuses to run as root.
  if (::getuid() == 0) qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
  // QApplication keeps references to argc and argv, so they must live as long as it does.
  static int argc = 1;
  static char name[] = "shell_navigation_tests";
  static char* argv[] = {name, nullptr};
  // Qt wants this attribute set before the application object exists.
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  QApplication app(argc, argv);
  QWebEngineProfile profile;
  std::vector<std::string> refused;
  zelvane::shell::ShellPage::Hooks hooks;
  hooks.frame_refused = [&refused](const QUrl& url) { refused.push_back(url.toString().toStdString()); };
  // Declared after the profile so that it is destroyed first: a profile must outlive its pages.
  zelvane::shell::ShellPage page(&profile, nullptr, hooks);
  for (const char* url : {"about:srcdoc", "about:blank", "zelvane://localhost/", "https://example.com/", "data:,x"})
    page.frame_kept_from(QUrl(QString::fromUtf8(url)));
  // The https: and data: addresses are allowed in a frame and leave no entry; the other three
  // appear in call order.
  EXPECT_EQ(refused, (std::vector<std::string>{"about:srcdoc", "about:blank", "zelvane://localhost/"}));
}
