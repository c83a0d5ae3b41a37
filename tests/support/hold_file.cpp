// quorvel_hold_file.exe PATH none|read|readwrite: another program that holds PATH open for
// reading with that sharing, as an editor or a virus scanner would. It writes "held" and a line
// end once it holds the file (or why it could not), and lets go and ends when its standard
// input ends.

#include <windows.h>

#include <cstdio>
#include <cwchar>

int wmain(int argc, wchar_t** argv) {
  if (argc != 3) {
    std::printf("usage: quorvel_hold_file PATH none|read|readwrite\n");
    return 2;
  }
  const DWORD share = std::wcscmp(argv[2], L"read") == 0        ? FILE_SHARE_READ
                      : std::wcscmp(argv[2], L"readwrite") == 0 ? FILE_SHARE_READ | FILE_SHARE_WRITE
                                                                : 0;
  const HANDLE file =
      ::CreateFileW(argv[1], GENERIC_READ, share, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    std::printf("cannot open the file: error %lu\n", ::GetLastError());
    return 1;
  }
  std::printf("held\n");
  std::fflush(stdout);
  char c;
  DWORD got = 0;
  while (::ReadFile(::GetStdHandle(STD_INPUT_HANDLE), &c, 1, &got, nullptr) && got > 0) {
  }
  ::CloseHandle(file);
  return 0;
}
