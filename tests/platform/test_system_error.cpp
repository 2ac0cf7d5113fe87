// Windows error codes and their texts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "platform/system_error.h"

namespace tarvo {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Checks that a known code gives its message followed by the code, an unknown one the bare code,
// and that Win32 numbers are wrapped into HRESULTs.
TEST(WindowsErrorText, MessageAndCodeOrCodeAlone) {
  EXPECT_EQ(windows_error_text(hr::kDxgiAccessLost),
            "La interfaz de duplicación de escritorio no es válida. (0x887A0026)");
  EXPECT_EQ(windows_error_text(0x12345678), "0x12345678");
  EXPECT_EQ(windows_error_text(hresult_from_win32(win32::kErrorModNotFound)),
            "No se puede encontrar el módulo especificado. (0x8007007E)");
  EXPECT_EQ(hresult_from_win32(0), 0u);
  // A value that already is an HRESULT passes unchanged, so wrapping twice does no harm.
  EXPECT_EQ(hresult_from_win32(hr::kEFail), hr::kEFail);
}

TEST(WindowsErrorText, SuccessWithoutObjectIsNeverReadAsSuccess) {
  const std::string t = windows_error_text(hr::kOk);
  // Zero gets a text of its own, without the system's success message.
  EXPECT_EQ(t, "la llamada no devolvió ningún objeto ni un código de error (0x00000000)");
  EXPECT_THAT(t, Not(HasSubstr("correctamente")));
  EXPECT_THAT(t, Not(HasSubstr("successfully")));
}

}  // namespace
}  // namespace tarvo
