/*
 * Turns a file's content into an MD5 digest through one OpenSSL context. create obtains algorithm
 * and context once; digest restarts that context for each file, hands Impl to the platform reader
 * to receive the chunks, and finalizes after the last. Successive calls share the context and the
 * failure flag, so calls on one hasher must not overlap.
 */
#include "engine/hashing.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include "engine/platform/platform.h"

namespace quorvel {
namespace {

struct MdDeleter {
  void operator()(EVP_MD* md) const { EVP_MD_free(md); }
};
struct CtxDeleter {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

}  // namespace

struct FileHasher::Impl final : platform::ChunkSink {
  std::unique_ptr<EVP_MD, MdDeleter> md{EVP_MD_fetch(nullptr, "MD5", nullptr)};
  std::unique_ptr<EVP_MD_CTX, CtxDeleter> ctx{EVP_MD_CTX_new()};
  bool failed = false;

  // Returns nothing to the reader, so a failed update is kept in failed until digest looks at it
  // after the last chunk.
  void consume(const unsigned char* data, std::size_t size) override {
    if (EVP_DigestUpdate(ctx.get(), data, size) != 1) failed = true;
  }
};

Result<FileHasher> FileHasher::create() {
  auto impl = std::make_unique<Impl>();
  if (!impl->md || !impl->ctx) {
    std::string reason = "MD5 is not available from OpenSSL";
    if (const unsigned long code = ERR_peek_last_error()) {
      char text[256];
      ERR_error_string_n(code, text, sizeof text);
      reason.append(": ").append(text);
    }
    ERR_clear_error();  // leave nothing behind for the caller's own OpenSSL calls
    return Error::own(std::move(reason));
  }
  return FileHasher(std::move(impl));
}

FileHasher::FileHasher(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defaulted here, not in the header, because destroying the unique_ptr needs the complete Impl.
FileHasher::~FileHasher() = default;
FileHasher::FileHasher(FileHasher&&) noexcept = default;
FileHasher& FileHasher::operator=(FileHasher&&) noexcept = default;

Result<Md5Digest> FileHasher::digest(const std::string& path) {
  Impl& h = *impl_;
  // Starting afresh also drops whatever a file that failed halfway had already fed into the
  // context.
  if (EVP_DigestInit_ex(h.ctx.get(), h.md.get(), nullptr) != 1) {
    return Error::own("MD5 computation could not be started");
  }
  h.failed = false;
  if (std::optional<Error> err = platform::read_file_chunks(path, h)) return *err;
  Md5Digest out{};
  unsigned int size = 0;
  if (h.failed || EVP_DigestFinal_ex(h.ctx.get(), out.data(), &size) != 1 || size != out.size()) {
    return Error::own("MD5 computation failed");
  }
  return out;
}

std::string to_hex(const Md5Digest& digest) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(digest.size() * 2, '0');
  for (std::size_t i = 0; i < digest.size(); ++i) {
    // High half first: byte 0xA7 gives 'a', then '7'.
    out[2 * i] = kHex[digest[i] >> 4];
    out[2 * i + 1] = kHex[digest[i] & 0xF];
  }
  return out;
}

}  // namespace quorvel
