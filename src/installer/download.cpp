#include "installer/download.hpp"

#include <boost/asio/append.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <openssl/evp.h>

#include <array>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "api/service.hpp"
#include "storage/program_files.hpp"
#include "base/text.hpp"
#include "installer/file_tasks.hpp"
#include "platform/platform.hpp"

namespace zelvo_dock_lib::installer {
namespace {

// SHA-256 computed piece by piece as the body arrives. A failure of the
// digest library leaves no digest, which then matches nothing.
class Sha256 {
public:
    Sha256() : context_(EVP_MD_CTX_new()) {
        healthy_ = context_ && EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr) == 1;
    }

    void update(std::string_view bytes) {
        if (healthy_) healthy_ = EVP_DigestUpdate(context_.get(), bytes.data(), bytes.size()) == 1;
    }

    // 64 lower-case hexadecimal digits, or an empty text after a failure.
    std::string lower_hex() {
        std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
        unsigned int length = 0;
        if (!healthy_ || EVP_DigestFinal_ex(context_.get(), digest.data(), &length) != 1) return {};
        healthy_ = false;
        static constexpr std::string_view digits = "0123456789abcdef";
        std::string hex;
        for (unsigned int i = 0; i < length; ++i) {
            hex += digits[digest[i] >> 4];
            hex += digits[digest[i] & 0x0F];
        }
        return hex;
    }

private:
    struct Free {
        void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
    };
    std::unique_ptr<EVP_MD_CTX, Free> context_;
    bool healthy_ = false;
};

std::uint64_t saturating_add(std::uint64_t total, std::uint64_t more) {
    constexpr std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
    return more > most - total ? most : total + more;
}

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Removes a file, whether or not that works.
base::Task<void> remove_ignoring(base::Runtime& runtime, std::string path) {
    auto remove = [path = std::move(path)] { return platform::remove_file(path); };
    static_cast<void>(co_await run_file_task(runtime, std::move(remove)));
}

using SharedFile = std::shared_ptr<platform::File>;

base::Task<base::Status> close_file(base::Runtime& runtime, SharedFile file) {
    auto close = [file = std::move(file)] { return file->close(); };
    co_return co_await run_file_task(runtime, std::move(close));
}

// Closes and removes a partial file that must not stay.
base::Task<void> discard_partial(base::Runtime& runtime, SharedFile file, std::string partial) {
    static_cast<void>(co_await close_file(runtime, std::move(file)));
    co_await remove_ignoring(runtime, std::move(partial));
}

// One write of the partial file, carried out on the blocking pool while the
// task goes on (hashing the next piece); its outcome is awaited before the
// next write and before the file is closed.
class PendingWrite {
public:
    PendingWrite() = default;

    static PendingWrite start(base::Runtime& runtime, SharedFile file, std::string bytes) {
        PendingWrite pending;
        pending.state_ = std::make_shared<State>();
        pending.state_->bytes = std::move(bytes);
        auto write = [state = pending.state_, file = std::move(file)] {
            base::Status outcome;
            try {
                if (auto written = file->write_all(state->bytes); !written) {
                    outcome = base::fail(written.error().text());
                }
            } catch (const std::exception&) {
                outcome = base::fail(std::string(background_task_failed));
            }
            state->complete(std::move(outcome));
        };
        boost::asio::post(runtime.blocking_executor(), std::move(write));
        return pending;
    }

    // The outcome of the write; success when none is in flight.
    base::Task<base::Status> finish() {
        std::shared_ptr<State> state = std::exchange(state_, nullptr);
        if (!state) co_return base::ok();
        auto wait = [state](auto handler) {
            auto keep_busy = boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                                 boost::asio::execution::outstanding_work.tracked);
            state->on_outcome([handler = std::move(handler), keep_busy](base::Status outcome) mutable {
                boost::asio::post(keep_busy, boost::asio::append(std::move(handler), std::move(outcome)));
            });
        };
        base::Status outcome =
            co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(base::Status)>(
                std::move(wait), boost::asio::use_awaitable);
        // The write is over: its bytes are no longer touched.
        written_ = std::move(state->bytes);
        co_return outcome;
    }

    // The bytes of the last finished write, for their memory.
    std::string take_written() { return std::exchange(written_, {}); }

private:
    struct State {
        std::string bytes;  // the write's alone until its outcome is known
        std::mutex mutex;
        std::optional<base::Status> outcome;
        std::move_only_function<void(base::Status)> waiter;

        void complete(base::Status result) {
            std::unique_lock lock(mutex);
            if (!waiter) {
                outcome = std::move(result);
                return;
            }
            auto deliver = std::move(waiter);
            lock.unlock();
            deliver(std::move(result));
        }

        void on_outcome(std::move_only_function<void(base::Status)> deliver) {
            std::unique_lock lock(mutex);
            if (!outcome) {
                waiter = std::move(deliver);
                return;
            }
            base::Status result = std::move(*outcome);
            lock.unlock();
            deliver(std::move(result));
        }
    };
    std::shared_ptr<State> state_;
    std::string written_;
};

std::string with_detail(std::string_view text, std::string_view detail) {
    return std::string(text) + ": " + std::string(detail);
}

}  // namespace

bool is_bare_file_name(std::string_view filename) {
    if (filename.empty() || filename == "." || filename == "..") return false;
    if (!base::text::is_valid_utf8(filename)) return false;
    // A separator puts the file into a folder; a NUL would cut the name short
    // where the system reads it.
    if (filename.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) return false;
    // "C:name" is relative to the current folder of drive C.
    if (filename.size() >= 2 && filename[1] == ':' && is_ascii_letter(filename[0])) return false;
    return true;
}

namespace {

// Whether the path holds a ".." segment written with a percent-encoded dot
// (".%2e", "%2E%2e", ...): the request address is read as a URL, which takes
// such a segment as "..", and segments end at "\" as well as "/" there.
bool holds_encoded_dot_dot(std::string_view path) {
    std::size_t begin = 0;
    while (begin <= path.size()) {
        const std::size_t end = std::min(path.find_first_of("/\\", begin), path.size());
        const std::string segment = base::text::ascii_lower(path.substr(begin, end - begin));
        if (segment == ".%2e" || segment == "%2e." || segment == "%2e%2e") {
            return true;
        }
        begin = end + 1;
    }
    return false;
}

}  // namespace

std::optional<std::string> checked_download_path(std::string_view download_path) {
    const std::string_view trimmed = base::text::trim(download_path);
    if (!trimmed.starts_with(download_path_prefix) || trimmed.find("..") != std::string_view::npos ||
        holds_encoded_dot_dot(trimmed)) {
        return std::nullopt;
    }
    return std::string(trimmed);
}

double download_progress(std::uint64_t received, std::uint64_t size) {
    return 0.06 + 0.66 * static_cast<double>(received) / static_cast<double>(size);
}

base::Task<base::Result<std::string>> download_verified_installer(OperationContext context,
                                                                  catalog::CatalogProduct product,
                                                                  catalog::PlatformRelease release) {
    base::Runtime& runtime = *context.runtime;
    if (release.size == 0 || release.size > installer_size_limit) co_return base::fail(std::string(invalid_size_text));
    if (!is_bare_file_name(release.filename)) co_return base::fail(std::string(invalid_name_text));

    auto folder = storage::downloads_dir();
    if (!folder) co_return base::fail(std::move(folder.error()));
    auto create_folder = [dir = *folder] { return platform::create_directories(dir); };
    auto prepared = co_await run_file_task(runtime, std::move(create_folder));
    if (!prepared) co_return base::fail(with_detail("Could not prepare the installer download", prepared.error()));
    const std::string target = platform::join_path(*folder, release.filename);
    const std::string partial = target + std::string(partial_suffix);
    co_await remove_ignoring(runtime, partial);

    emit_operation_event(context.sink, product.id, phase::authorising, authorising_progress, authorising_message);
    const api::ApiClient& client = *context.client;
    DownloadAuthorisationRequest body{std::string(catalog::windows_platform_key), product.id, 1};
    auto authorisation =
        co_await api::post_json<api::DownloadAuthorisation>(client, std::string(authorise_path), std::move(body));
    if (!authorisation) co_return base::fail(std::move(authorisation.error()));
    const auto path = checked_download_path(authorisation->download_path);
    if (!path) co_return base::fail(std::string(unsafe_path_text));

    // The bearer token lives only in this one request. The client never
    // repeats it to another host when the service redirects.
    api::HttpRequest request;
    request.method = "GET";
    request.url = client.base_url() + *path;
    request.headers.push_back("Authorization: Bearer " + std::exchange(authorisation->token, {}));
    auto stream = co_await client.open_stream(std::move(request));
    if (!stream) co_return base::fail(with_detail("The installer download could not be started", stream.error()));
    if (stream->status() != 200) {
        co_return base::fail("The installer download returned HTTP " + api::http_status_text(stream->status()) + ".");
    }
    if (const auto declared = stream->content_length(); declared && *declared != release.size) {
        co_return base::fail(std::string(size_mismatch_text));
    }

    auto open = [partial] { return platform::File::create_truncate(partial); };
    auto opened = co_await run_file_task(runtime, std::move(open));
    if (!opened) co_return base::fail(with_detail("Could not create the installer download", opened.error()));
    const SharedFile file = std::make_shared<platform::File>(std::move(*opened));

    std::uint64_t received = 0;
    Sha256 digest;
    PendingWrite writing;
    for (;;) {
        auto chunk = co_await stream->next_chunk();
        if (!chunk) {
            static_cast<void>(co_await writing.finish());
            static_cast<void>(co_await close_file(runtime, file));
            co_return base::fail(with_detail("The installer download was interrupted", chunk.error()));
        }
        if (!*chunk) break;
        std::string bytes = std::move(**chunk);
        if (bytes.empty()) continue;
        // The cap comes before anything of the piece is kept.
        received = saturating_add(received, bytes.size());
        if (received > installer_size_limit || received > release.size) {
            static_cast<void>(co_await writing.finish());
            co_await discard_partial(runtime, file, partial);
            co_return base::fail(std::string(exceeded_size_text));
        }
        // Hashed while the previous piece is still being written.
        digest.update(bytes);
        auto written = co_await writing.finish();
        if (!written) {
            static_cast<void>(co_await close_file(runtime, file));
            co_return base::fail(with_detail("Could not save the installer download", written.error()));
        }
        stream->give_back(writing.take_written());
        writing = PendingWrite::start(runtime, file, std::move(bytes));
        emit_operation_event(context.sink, product.id, phase::downloading, download_progress(received, release.size),
                             downloading_message);
    }
    // The last write's failure, or the system's at closing, shows only here.
    auto flushed = co_await writing.finish();
    auto closed = co_await close_file(runtime, file);
    if (!flushed) co_return base::fail(with_detail("Could not finish the installer download", flushed.error()));
    if (!closed) co_return base::fail(with_detail("Could not finish the installer download", closed.error()));

    if (received != release.size) {
        co_await remove_ignoring(runtime, partial);
        co_return base::fail(std::string(incomplete_text));
    }
    emit_operation_event(context.sink, product.id, phase::verifying, verifying_progress, verifying_message);
    if (digest.lower_hex() != base::text::ascii_lower(release.sha256)) {
        co_await remove_ignoring(runtime, partial);
        co_return base::fail(std::string(digest_mismatch_text));
    }

    co_await remove_ignoring(runtime, target);
    auto rename = [partial, target] { return platform::replace_file(partial, target); };
    auto renamed = co_await run_file_task(runtime, std::move(rename));
    if (!renamed) co_return base::fail(with_detail("Could not finish the installer download", renamed.error()));
    co_return target;
}

}  // namespace zelvo_dock_lib::installer
