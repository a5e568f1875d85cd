// SPDX-License-Identifier: MIT
#pragma once

namespace korvane {

/// The widest the status text and the overall bar grow; in a wider column they are centred.
inline constexpr int maximumLineWidth = 480;

} // namespace korvane
