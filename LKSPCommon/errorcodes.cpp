// Message texts of the error codes and the errno table.
#include <cerrno>
#include <cstdint>

#include "lkspcommon/lkexception.h"

const char* lkErrorMessage(uint32_t code)
{
    switch (code) {
    case LkError::None: return "No error.";
    case LkError::InvalidFunction: return "A sector of the medium could not be read.";
    case LkError::FileNotFound: return "The medium or file cannot be found.";
    case LkError::PathNotFound: return "The path cannot be found.";
    case LkError::TooManyOpenFiles: return "Too many files are open.";
    case LkError::AccessDenied: return "Access is denied.";
    case LkError::NotEnoughMemory: return "Not enough memory.";
    case LkError::InvalidData: return "The data is invalid.";
    case LkError::WriteProtect: return "The medium is write-protected.";
    case LkError::NotReady: return "The device is not ready.";
    case LkError::WriteFault: return "The drive cannot be written to.";
    case LkError::CardGivesNothing:
        return "The card gives no data any more: nothing could be read over a long stretch of it.";
    case LkError::GenFailure: return "A device attached to the system is not functioning.";
    case LkError::HandleEof: return "Reached the end of the file.";
    case LkError::NotSupported: return "The request is not supported.";
    case LkError::FileExists: return "The file exists.";
    case LkError::InvalidParameter: return "The parameter is incorrect.";
    case LkError::DiskFull: return "There is not enough space on the disk.";
    case LkError::SeekOnDevice: return "The archive file is shorter than its record.";
    case LkError::Busy: return "The requested resource is in use.";
    case LkError::FilenameTooLong: return "The file name is too long.";
    case LkError::FileTooLarge: return "The file is too large.";
    case LkError::CantResolveFilename: return "The name of the file cannot be resolved.";
    case LkError::UnexpectedException: return "An unexpected error ended the operation.";
    case LkError::PathCombineFailed: return "A folder and a file name could not be joined.";
    case LkError::BitfieldWidth: return "A bit-field width or value is out of range.";
    case LkError::BitfieldNotByte: return "A field read as one byte is not one byte wide.";
    case LkError::LengthFieldNotOpen: return "A length field was closed while none is open.";
    case LkError::LengthFieldUnaligned: return "A length field does not span whole bytes.";
    case LkError::LengthFieldPending: return "The output was taken while a length field is open.";
    case LkError::FieldOutOfRange: return "A field value is out of its allowed range.";
    default: return "An operating-system call failed.";
    }
}

uint32_t lkErrorFromErrno(int err, bool reading)
{
    switch (err) {
    case 0: return LkError::GenFailure;
    case ENOENT: return LkError::FileNotFound;
    case ENOTDIR: return LkError::PathNotFound;
    case EACCES:
    case EPERM:
    case EISDIR: return LkError::AccessDenied;
    case ENOMEM: return LkError::NotEnoughMemory;
    case ENODEV:
    case ENXIO:
    case ENOMEDIUM: return LkError::NotReady;
    case EINVAL: return LkError::InvalidParameter;
    case ENOSPC:
    case EDQUOT: return LkError::DiskFull;
    case EIO: return reading ? LkError::InvalidFunction : LkError::WriteFault;
    case EROFS: return LkError::WriteProtect;
    case EBUSY: return LkError::Busy;
    case EEXIST: return LkError::FileExists;
    case EMFILE:
    case ENFILE: return LkError::TooManyOpenFiles;
    case ENAMETOOLONG: return LkError::FilenameTooLong;
    case EFBIG: return LkError::FileTooLarge;
    case ELOOP: return LkError::CantResolveFilename;
    default: return LkError::GenFailure;
    }
}
