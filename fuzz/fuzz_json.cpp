// Feeds arbitrary bytes to the HTTP client's JSON reader, which cuts a large top-level array at its commas
// and parses the pieces side by side: the outcome must be the parser's own for the whole text (document,
// error and offset), with the cut after every element.
#include "platform/net/JsonResponse.h"

#include <QJsonDocument>
#include <QJsonParseError>
#include <cstdio>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray text = QByteArray::fromRawData(reinterpret_cast<const char *>(data), qsizetype(size));
    QJsonParseError expectedError;
    const QJsonDocument expected = QJsonDocument::fromJson(text, &expectedError);
    QJsonParseError error{-1, QJsonParseError::UnterminatedObject};
    const QJsonDocument document = platform::net::parseJson(text, &error, 1);
    if (document != expected || error.error != expectedError.error || error.offset != expectedError.offset) {
        std::fprintf(stderr, "invariant broken: pieces parse unlike the whole (error %d at %d, expected %d at %d)\n",
                     int(error.error), int(error.offset), int(expectedError.error), int(expectedError.offset));
        std::abort();
    }
    return 0;
}
