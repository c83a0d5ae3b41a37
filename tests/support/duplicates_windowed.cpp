// quorvel_duplicates_windowed.exe FOLDER RESULT: a windowed program, as quorvel.exe is, that
// runs the duplicate finder on FOLDER and writes what came back to RESULT: the number of
// records, then the error, one line each. Started with no standard streams, as the desktop
// starts a windowed program, it shows whether the finder's one line is lost without harm.

#include <fstream>
#include <string>

#include "engine/file_manager.h"
#include "tests/support/host.h"

int wmain(int argc, wchar_t** argv) {
  if (argc != 3) return 2;
  const std::string folder = quorvel::testing::utf8_of(argv[1]);
  const quorvel::DuplicateResult r = quorvel::FileManager().find_duplicates(folder);
  std::ofstream out(quorvel::testing::fs_path(quorvel::testing::utf8_of(argv[2])),
                    std::ios::binary);
  out << r.duplicates.size() << "\n" << r.error.value_or("") << "\n";
  return out.good() ? 0 : 1;
}
