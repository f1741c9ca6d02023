#include "shell/run.h"

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "app/console.h"
#include "app/context.h"
#include "commands/dispatch.h"
#include "pagetable/page_table.h"
#include "shell/facilities.h"
#include "shell/shell.h"
#include "shell/startup_thread.h"

namespace zelvane::shell {

namespace {

constexpr std::size_t kStartupStack = 8 * 1024 * 1024;

void print_line(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace

void handle_second_instance(Shell&, const std::vector<std::string>& args, const std::string& /*cwd*/) {
  print_line(app::second_instance_line(args));
}

void print_opened_urls(const Json& payload) {
  if (std::optional<std::string> line = app::deep_link_line_for_payload(payload)) print_line(*line);
}

void install_url_listener(Shell& shell) {
  auto* deep_link = dynamic_cast<DeepLinkFacility*>(shell.facility("deep-link"));
  if (deep_link) deep_link->on_open_url(shell, &print_opened_urls);
}

app::AppContext context_thread(const pagetable::PageTable& pages) {
  app::AppContext context;
  std::optional<std::string> failure;
  try {
    failure = run_on_own_thread("gen-app-context", kStartupStack, [&] { context = app::build_context(pages); });
  } catch (const std::exception& e) {
    std::fprintf(stderr, "failed to create the generated application context: %s\n", e.what());
    std::exit(101);
  }
  if (failure) {
    std::fprintf(stderr, "failed to spawn thread: unable to create thread with 8MiB stack: %s\n", failure->c_str());
    std::exit(101);
  }
  return context;
}

int run(int argc, char** argv) {
  // 1. The shell's application builder, with default settings.
  Builder builder;

  // 2. The facilities, in this order, each made just before it is registered.
  builder.facility(make_os_facility());
  builder.facility(make_single_instance_facility(&handle_second_instance));
  builder.facility(std::make_unique<DeepLinkFacility>());
  builder.facility(make_global_shortcut_facility());
  builder.facility(make_opener_facility(/*link_script=*/true));

  // 3. The handler of the program's own commands.
  builder.commands(&commands::dispatch_command);

  // 4. The setup hook, run once the event loop is ready.
  builder.setup(&install_url_listener);

  // 5. The embedded page table.
  const pagetable::PageTable& pages = pagetable::embedded_pages();

  // 6. The application context, built on the start-up thread while this one waits.
  app::AppContext context = context_thread(pages);

  // 7-9. Build the application (facilities in order, the one-instance check),
  // then the event loop: window "main", the setup hook, the pages' calls.
  return builder.run(argc, argv, std::move(context));
}

}  // namespace zelvane::shell
