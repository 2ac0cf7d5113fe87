#pragma once
// Windows error codes as the capture back ends (and the other stand-ins for
// Windows interfaces) report them: HRESULTs, Win32 last-error values, and
// the "Windows error text" of a code, the system's message for it, a blank
// and the code in parentheses as 0x and eight upper-case hexadecimal digits.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "base/error.h"

namespace tarvo {

using HResult = uint32_t;

namespace hr {
inline constexpr HResult kOk = 0x00000000;
inline constexpr HResult kENoInterface = 0x80004002;
inline constexpr HResult kEPointer = 0x80004003;
inline constexpr HResult kEFail = 0x80004005;
inline constexpr HResult kEAccessDenied = 0x80070005;
inline constexpr HResult kEHandle = 0x80070006;
inline constexpr HResult kEOutOfMemory = 0x8007000E;
inline constexpr HResult kEInvalidArg = 0x80070057;
inline constexpr HResult kDxgiInvalidCall = 0x887A0001;
inline constexpr HResult kDxgiNotFound = 0x887A0002;
inline constexpr HResult kDxgiMoreData = 0x887A0003;
inline constexpr HResult kDxgiUnsupported = 0x887A0004;
inline constexpr HResult kDxgiDeviceRemoved = 0x887A0005;
inline constexpr HResult kDxgiDeviceHung = 0x887A0006;
inline constexpr HResult kDxgiDeviceReset = 0x887A0007;
inline constexpr HResult kDxgiDriverInternalError = 0x887A0020;
inline constexpr HResult kDxgiNotCurrentlyAvailable = 0x887A0022;
inline constexpr HResult kDxgiModeChangeInProgress = 0x887A0025;
inline constexpr HResult kDxgiAccessLost = 0x887A0026;
inline constexpr HResult kDxgiWaitTimeout = 0x887A0027;
inline constexpr HResult kDxgiSessionDisconnected = 0x887A0028;
inline constexpr HResult kDxgiAccessDenied = 0x887A002B;
}  // namespace hr

// Win32 last-error values (GetLastError).
namespace win32 {
inline constexpr uint32_t kErrorSuccess = 0;
inline constexpr uint32_t kErrorAccessDenied = 5;
inline constexpr uint32_t kErrorInvalidHandle = 6;
inline constexpr uint32_t kErrorNotEnoughMemory = 8;
inline constexpr uint32_t kErrorInvalidParameter = 87;
inline constexpr uint32_t kErrorInsufficientBuffer = 122;
inline constexpr uint32_t kErrorModNotFound = 126;
inline constexpr uint32_t kErrorProcNotFound = 127;
inline constexpr uint32_t kErrorBusy = 170;
inline constexpr uint32_t kErrorCallNotImplemented = 120;
// The service control manager's.
inline constexpr uint32_t kErrorInvalidServiceControl = 1052;
inline constexpr uint32_t kErrorServiceRequestTimeout = 1053;
inline constexpr uint32_t kErrorServiceAlreadyRunning = 1056;
inline constexpr uint32_t kErrorServiceDoesNotExist = 1060;
inline constexpr uint32_t kErrorServiceCannotAcceptCtrl = 1061;
inline constexpr uint32_t kErrorServiceNotActive = 1062;
inline constexpr uint32_t kErrorFailedServiceControllerConnect = 1063;
inline constexpr uint32_t kErrorServiceMarkedForDelete = 1072;
inline constexpr uint32_t kErrorServiceExists = 1073;
}  // namespace win32

// A Win32 error as an HRESULT, as HRESULT_FROM_WIN32 does: 0 stays 0, a
// value that already looks like an HRESULT stays as it is, anything else
// becomes 0x8007xxxx with its low 16 bits.
constexpr HResult hresult_from_win32(uint32_t error) {
  if (static_cast<int32_t>(error) <= 0) return error;
  return (error & 0x0000FFFFu) | 0x80070000u;
}

constexpr bool hr_failed(HResult h) { return static_cast<int32_t>(h) < 0; }

// The system's message for a code, none when it has none.
std::optional<std::string> system_message(HResult h);

// "message (0x887A0026)", or "0x887A0026" alone when the code has no
// message. Code 0 stands for a call that reported success but handed back
// nothing (no object, or a failure with a last error of 0); it gets a text
// of its own, never "the operation completed successfully", so a log line
// cannot read as if nothing went wrong.
std::string windows_error_text(HResult h);

// "0x887A0026".
std::string hresult_hex(HResult h);

// The outcome of a call that hands back a value or fails with an HRESULT,
// shaped like Result<T>. A call may report success with an empty object
// (a null pointer as T): the caller decides what that means.
template <class T>
class [[nodiscard]] HrResult : public ValueOr<T, HResult> {
  using Base = ValueOr<T, HResult>;

 public:
  struct Failure {
    HResult hr;
  };
  HrResult(T value) : Base(std::move(value)) {}
  HrResult(Failure f) : Base(typename Base::FailureTag{}, f.hr) {}

  // The failure's code; only meaningful when !has_value().
  HResult hr() const { return this->has_value() ? hr::kOk : this->failure_value(); }
};

struct HrFailure {
  HResult hr;
  template <class T>
  operator HrResult<T>() const {
    return typename HrResult<T>::Failure{hr};
  }
};
inline HrFailure hr_fail(HResult h) { return HrFailure{h}; }

// A failure made of Windows calls: the text shown and logged, and the
// HRESULT of the call that failed (0 when no Windows call did), so that a
// caller's recovery decides by the code and never by searching the text.
struct WinError {
  HResult hr = hr::kOk;
  Error error;
};

// "prefix: Windows error text" with its code.
WinError win_error(std::string_view prefix, HResult h);
// The bare Windows error text with its code.
WinError win_error(HResult h);

// A value or a WinError, shaped like Result<T>.
template <class T>
class [[nodiscard]] WinResult : public ValueOr<T, WinError> {
  using Base = ValueOr<T, WinError>;

 public:
  WinResult(T value) : Base(std::move(value)) {}
  WinResult(WinError e) : Base(typename Base::FailureTag{}, std::move(e)) {}

  const Error& error() const { return this->failure_value().error; }
  // The failing call's code; only meaningful when !has_value().
  HResult hr() const { return this->has_value() ? hr::kOk : this->failure_value().hr; }
  const WinError& failure() const { return this->failure_value(); }
};

}  // namespace tarvo
