// The one exception type of the system and the stored form of an error.
#pragma once

#include <cstdint>
#include <exception>

#include "lkspcommon/lkspexport.h"

// Error codes carried by LkIOException. The numeric values are the ones every
// caller branches on; the names say what the system means by them.
namespace LkError {
inline constexpr uint32_t None = 0;
inline constexpr uint32_t InvalidFunction = 1;  // a sector read failed
inline constexpr uint32_t FileNotFound = 2;     // medium or file gone
inline constexpr uint32_t PathNotFound = 3;
inline constexpr uint32_t TooManyOpenFiles = 4;
inline constexpr uint32_t AccessDenied = 5;
inline constexpr uint32_t NotEnoughMemory = 8;
inline constexpr uint32_t InvalidData = 13;  // wrong sector size, unknown FAT type, read past the end
inline constexpr uint32_t WriteProtect = 19;
inline constexpr uint32_t NotReady = 21;  // medium removed or not ready
inline constexpr uint32_t WriteFault = 29;
inline constexpr uint32_t CardGivesNothing = 30;  // no data over a long stretch of reads
inline constexpr uint32_t GenFailure = 31;
inline constexpr uint32_t HandleEof = 38;     // end of an archive file
inline constexpr uint32_t NotSupported = 50;  // unsupported partition type
inline constexpr uint32_t FileExists = 80;
inline constexpr uint32_t InvalidParameter = 87;
inline constexpr uint32_t DiskFull = 112;
inline constexpr uint32_t SeekOnDevice = 132;  // archive shorter than its record
inline constexpr uint32_t Busy = 170;
inline constexpr uint32_t FilenameTooLong = 206;
inline constexpr uint32_t FileTooLarge = 223;
inline constexpr uint32_t CantResolveFilename = 1921;
inline constexpr uint32_t UnexpectedException = 0xE0000001;
inline constexpr uint32_t PathCombineFailed = 0xE0000002;
inline constexpr uint32_t BitfieldWidth = 0xE0010001;
inline constexpr uint32_t BitfieldNotByte = 0xE0010002;
inline constexpr uint32_t LengthFieldNotOpen = 0xE0010003;
inline constexpr uint32_t LengthFieldUnaligned = 0xE0010004;
inline constexpr uint32_t LengthFieldPending = 0xE0010005;
inline constexpr uint32_t FieldOutOfRange = 0xE0010006;
}  // namespace LkError

inline constexpr uint32_t ERR_UNEXPECTED_EXCEPTION = LkError::UnexpectedException;
inline constexpr uint32_t ERR_PATH_COMBINE_FAILED = LkError::PathCombineFailed;

// True for the codes that mean the medium itself is gone (2 and 21) or gives
// nothing any more (30): no retry and no other sector can help, so these end
// an analysis that passes over unreadable sectors.
inline constexpr bool isMediumGone(uint32_t code)
{
    return code == LkError::FileNotFound || code == LkError::NotReady || code == LkError::CardGivesNothing;
}

// The message text of an error code.
LKSP_COMMON_EXPORT const char* lkErrorMessage(uint32_t code);

// Maps an errno value to the system's error code. `reading` tells whether the
// failed call read the card (EIO then means a failed sector read, code 1) or
// wrote somewhere (EIO then is a write fault, code 29).
LKSP_COMMON_EXPORT uint32_t lkErrorFromErrno(int err, bool reading);

class LKSP_COMMON_EXPORT LkException : public std::exception {
public:
    static constexpr unsigned kTextSize = 1028;
    static constexpr unsigned kFileNameSize = 264;

    LkException();
    LkException(const LkException& other);
    LkException& operator=(const LkException& other);
    ~LkException() override;

    uint32_t getErrorCode() const { return errorCode_; }
    const char* toString() const { return errorText_; }
    const char* getErrorFileName() const { return errorFileName_; }
    uint32_t getErrorLineNo() const { return errorLineNo_; }
    const char* what() const noexcept override { return errorText_; }

protected:
    LkException(uint32_t code, const char* fileName, uint32_t line, const char* text);

private:
    char errorText_[kTextSize];
    uint32_t errorCode_;
    uint32_t errorLineNo_;
    char errorFileName_[kFileNameSize];
};

class LKSP_COMMON_EXPORT LkIOException : public LkException {
public:
    // Code 0, no file, line 0.
    LkIOException();
    // Fills the message text from the code.
    LkIOException(uint32_t code, const char* fileName, uint32_t line);
    // Keeps a stored text (used when a stored error is raised again).
    LkIOException(uint32_t code, const char* fileName, uint32_t line, const char* text);
    LkIOException(const LkIOException& other);
    LkIOException& operator=(const LkIOException& other);
    ~LkIOException() override;
};

// Throws a new LkIOException with the code, source file and line of `error`
// (its text is the code's own), for an error a library passes on as its own.
[[noreturn]] inline void rethrowLkIOException(const LkIOException& error)
{
    throw LkIOException(error.getErrorCode(), error.getErrorFileName(), error.getErrorLineNo());
}

// A stored error: an LkIOException less its virtual table. Code 0 means that
// no error is stored.
struct LKSP_ERR_DETAIL {
    char errorText[LkException::kTextSize] = {};
    uint32_t errorCode = 0;
    uint32_t errorLineNo = 0;
    char errorFileName[LkException::kFileNameSize] = {};
};

// Copies code, line, text and file name into `detail`, bounded by its fields.
LKSP_COMMON_EXPORT void storeErrDetail(LKSP_ERR_DETAIL& detail, const LkIOException& error);
// A new exception with the stored code, file, line and text.
LKSP_COMMON_EXPORT LkIOException raiseFromDetail(const LKSP_ERR_DETAIL& detail);
