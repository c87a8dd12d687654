#pragma once
// The single-instance facility's Win32 side, exposed for its tests.
//
// The first process creates, and owns, the named mutex "<base>-sim" and a
// hidden, zero-sized top-level window of the class "<base>-sic" titled
// "<base>-siw", served by a thread of its own, which lets WM_COPYDATA
// through from less privileged processes. A later process finds the mutex
// already there (or is refused access to it, which says the same), finds
// the window by class and title, allows its process to come to the front
// and sends it the
// hand-over text synchronously as WM_COPYDATA (wParam 0, dwData 1542, the
// text with its closing zero byte). The window acts only on WM_COPYDATA of
// that kind and of a sensible size, and answers 1 once the receiver has
// acted on it (or after `answer_time_limit`), 0 when the receiver dropped
// it. A hung instance is given up on before `hand_over_time_limit`
// (SMTO_ABORTIFHUNG).

#include <windows.h>

#include <chrono>
#include <string_view>

#include "framework/hand_over.hpp"

namespace framework::detail {

// The later process's side: true once the window answered 1 within the
// time limit; false when no window of that class and title exists, or the
// message could not be delivered, timed out or was answered otherwise (the
// caller then goes on as an ordinary instance).
bool hand_over(const InstanceNames& names, std::string_view text,
               std::chrono::milliseconds time_limit = hand_over_time_limit);

}  // namespace framework::detail
