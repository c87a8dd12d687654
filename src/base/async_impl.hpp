#pragma once
// The template parts of the async runtime; included at the end of async.hpp.

#include <boost/asio/append.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <optional>
#include <utility>

namespace base {

namespace async_detail {

// Runs `fn` where it is called and hands its outcome to `handler` by posting
// to the handler's own executor, which it keeps busy until then.
template <class R, class F, class Handler>
void complete_blocking(F& fn, Handler& handler) {
    auto resume_on = boost::asio::get_associated_executor(handler);
    auto keep_busy = boost::asio::prefer(resume_on, boost::asio::execution::outstanding_work.tracked);
    std::exception_ptr error;
    if constexpr (std::is_void_v<R>) {
        try {
            fn();
        } catch (...) {
            error = std::current_exception();
        }
        boost::asio::post(keep_busy, boost::asio::append(std::move(handler), error));
    } else {
        std::optional<R> result;
        try {
            result.emplace(fn());
        } catch (...) {
            error = std::current_exception();
        }
        boost::asio::post(keep_busy, boost::asio::append(std::move(handler), error, std::move(result)));
    }
}

template <class R>
struct BlockingSignature {
    using type = void(std::exception_ptr, std::optional<R>);
};
template <>
struct BlockingSignature<void> {
    using type = void(std::exception_ptr);
};

}  // namespace async_detail

template <class F>
Task<std::invoke_result_t<F>> Runtime::run_blocking(F fn) {
    using R = std::invoke_result_t<F>;
    static_assert(!std::is_reference_v<R>, "run_blocking gives values: return a copy or a pointer");
    using Signature = typename async_detail::BlockingSignature<R>::type;

    auto start = [pool = blocking_executor(), fn = std::move(fn)](auto handler) mutable {
        boost::asio::post(pool, [fn = std::move(fn), handler = std::move(handler)]() mutable {
            async_detail::complete_blocking<R>(fn, handler);
        });
    };
    if constexpr (std::is_void_v<R>) {
        co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, Signature>(
            std::move(start), boost::asio::use_awaitable);
    } else {
        std::optional<R> result = co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, Signature>(
            std::move(start), boost::asio::use_awaitable);
        co_return std::move(*result);
    }
}

}  // namespace base
