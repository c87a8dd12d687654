#pragma once
// The single-instance facility's Win32 side, exposed for its tests.
//
// The first process creates, and owns, the named mutex "<base>-sim" and a
// hidden, zero-sized top-level window of the class "<base>-sic" titled
// "<base>-siw", served by a thread of its own, which lets WM_COPYDATA
// through from less privileged processes. A later process finds the mutex
// already there (or is refused access to it, which says the same), finds
// the window by class and title, allows its process to come to the front
// and sends it the hand-over text synchronously as WM_COPYDATA (wParam 0,
// dwData 1542, the text with its closing zero byte). While the window is
// not there (its instance is still starting or already ending) the later
// process waits for it, and takes the mutex when that instance ends. The
// window acts only on WM_COPYDATA of that kind and of a sensible size: it
// puts the hand-over into its program's queue and answers 1 at once, or 0
// when the program takes no more. A hung instance is given up on before
// `hand_over_time_limit` (SMTO_ABORTIFHUNG).

#include <windows.h>

#include <chrono>
#include <string_view>

#include "framework/hand_over.hpp"

namespace framework::detail {

// The later process's side, one try: `taken` once the window answered 1
// before the deadline; `absent` when no window of that class and title
// exists, it went meanwhile, or it answered 0; `refused` when the message
// timed out (or found the window hung) or was answered otherwise.
HandOverOutcome hand_over(const InstanceNames& names, std::string_view text,
                          std::chrono::steady_clock::time_point deadline);

}  // namespace framework::detail
