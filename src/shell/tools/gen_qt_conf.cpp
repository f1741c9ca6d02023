// Writes the qt.conf that a release build carries inside itself: every folder
// of the toolkit as the installed toolkit reports it, as absolute paths. The
// toolkit reads a qt.conf built into the program (:/qt/etc/qt.conf) before
// looking for one beside the program, so a release build's folders stay the
// installed ones wherever the program is copied to.
//
// Usage: zelvane_gen_qt_conf OUT
#include <QLibraryInfo>
#include <cstdio>
#include <fstream>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: zelvane_gen_qt_conf OUT\n");
    return 1;
  }
  // No application object exists, so the toolkit answers with the paths it
  // was built with and reads no qt.conf.
  struct Entry {
    QLibraryInfo::LibraryPath path;
    const char* key;
  };
  const Entry kEntries[] = {
      {QLibraryInfo::PrefixPath, "Prefix"},
      {QLibraryInfo::DocumentationPath, "Documentation"},
      {QLibraryInfo::HeadersPath, "Headers"},
      {QLibraryInfo::LibrariesPath, "Libraries"},
      {QLibraryInfo::LibraryExecutablesPath, "LibraryExecutables"},
      {QLibraryInfo::BinariesPath, "Binaries"},
      {QLibraryInfo::PluginsPath, "Plugins"},
      {QLibraryInfo::QmlImportsPath, "QmlImports"},
      {QLibraryInfo::QmlImportsPath, "Qml2Imports"},
      {QLibraryInfo::ArchDataPath, "ArchData"},
      {QLibraryInfo::DataPath, "Data"},
      {QLibraryInfo::TranslationsPath, "Translations"},
      {QLibraryInfo::ExamplesPath, "Examples"},
      {QLibraryInfo::TestsPath, "Tests"},
      {QLibraryInfo::SettingsPath, "Settings"},
  };
  std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
  out << "# Generated at build time: the installed toolkit's folders.\n[Paths]\n";
  for (const Entry& e : kEntries) out << e.key << '=' << QLibraryInfo::path(e.path).toStdString() << '\n';
  out.close();
  if (!out) {
    std::fprintf(stderr, "zelvane_gen_qt_conf: cannot write %s\n", argv[1]);
    return 2;
  }
  return 0;
}
