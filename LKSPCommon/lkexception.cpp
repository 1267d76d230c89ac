#include "lkspcommon/lkexception.h"

#include <string>

#include "lkspcommon/boundedcopy.h"

LkException::LkException() : LkException(0, nullptr, 0, nullptr) {}

LkException::LkException(uint32_t code, const char* fileName, uint32_t line, const char* text)
    : errorText_{}, errorCode_(code), errorLineNo_(line), errorFileName_{}
{
    copyBounded(errorText_, text ? text : "");
    copyBounded(errorFileName_, fileName ? fileName : "");
}

LkException::LkException(const LkException& other) = default;
LkException& LkException::operator=(const LkException& other) = default;
LkException::~LkException() = default;

LkIOException::LkIOException() : LkException() {}

LkIOException::LkIOException(uint32_t code, const char* fileName, uint32_t line)
    : LkException(code, fileName, line, lkErrorMessage(code))
{
}

LkIOException::LkIOException(uint32_t code, const char* fileName, uint32_t line, const char* text)
    : LkException(code, fileName, line, text)
{
}

LkIOException::LkIOException(const LkIOException& other) = default;
LkIOException& LkIOException::operator=(const LkIOException& other) = default;
LkIOException::~LkIOException() = default;

void storeErrDetail(LKSP_ERR_DETAIL& detail, const LkIOException& error)
{
    copyBounded(detail.errorText, error.toString());
    copyBounded(detail.errorFileName, error.getErrorFileName());
    detail.errorLineNo = error.getErrorLineNo();
    detail.errorCode = error.getErrorCode();
}

LkIOException raiseFromDetail(const LKSP_ERR_DETAIL& detail)
{
    const std::string text(boundedView(detail.errorText));
    const std::string fileName(boundedView(detail.errorFileName));
    return LkIOException(detail.errorCode, fileName.c_str(), detail.errorLineNo, text.c_str());
}
