#pragma once
// Runs a coroutine to its end in a nested event loop and hands back its result or rethrows its
// exception. QCoro::waitFor (0.8) never returns when the task throws after its first suspension,
// which is exactly how provider failures arrive, so tests use this instead.

#include <QEventLoop>
#include <QCoro/QCoroTask>

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

namespace testsupport {

namespace detail {

template <typename T>
QCoro::Task<> driveTask(QCoro::Task<T> task, std::optional<T>& result, std::exception_ptr& error, bool& done,
                        QEventLoop& loop) {
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(task);
        } else {
            result.emplace(co_await std::move(task));
        }
    } catch (...) {
        error = std::current_exception();
    }
    done = true;
    loop.quit();
}

struct Nothing {};

}  // namespace detail

template <typename T>
T waitTask(QCoro::Task<T> task) {
    QEventLoop loop;
    bool done = false;
    std::exception_ptr error;
    using Stored = std::conditional_t<std::is_void_v<T>, detail::Nothing, T>;
    std::optional<Stored> result;
    if constexpr (std::is_void_v<T>) {
        auto runner = [](QCoro::Task<> inner, std::exception_ptr& err, bool& finished,
                         QEventLoop& l) -> QCoro::Task<> {
            try {
                co_await std::move(inner);
            } catch (...) {
                err = std::current_exception();
            }
            finished = true;
            l.quit();
        };
        auto driver = runner(std::move(task), error, done, loop);
        if (!done) {
            loop.exec();
        }
    } else {
        auto driver = detail::driveTask<T>(std::move(task), result, error, done, loop);
        if (!done) {
            loop.exec();
        }
    }
    if (error) {
        std::rethrow_exception(error);
    }
    if constexpr (!std::is_void_v<T>) {
        return std::move(*result);
    }
}

}  // namespace testsupport
