// SPDX-License-Identifier: MIT
#include "publish/s3_client.h"

#include <algorithm>
#include <cstring>

#include <QCryptographicHash>
#include <QFile>
#include <QRegularExpression>

#include <curl/curl.h>

#include "engine/net/curl_handles.h"

namespace korvane {
namespace {

// SHA-256 of no bytes: the signed payload digest of GET, HEAD and DELETE.
constexpr char kEmptySha256[] = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// S3's error documents are a few hundred bytes; nothing beyond this is read of one.
constexpr qint64 kMaxErrorDocumentBytes = 64 * 1024;

// libcurl's limit, in seconds, for setting up the connection.
constexpr long kConnectTimeoutS = 30;
// A transfer that moves nothing for this long is given up; a slow but moving upload goes on.
constexpr long kStallTimeoutS = 60;

// Collects a response body up to maxBytes. overflowed records that collect refused a chunk.
struct Body
{
    QByteArray bytes;
    qint64 maxBytes = 0;
    bool overflowed = false;
};

// The libcurl write callback. Returning a count other than the size given makes libcurl end the
// transfer with a write error, which is why perform checks overflowed before the CURLcode. For
// example, with maxBytes 65536 and 60000 bytes held, a further 8000-byte chunk is refused.
size_t collect(char *data, size_t size, size_t count, void *user)
{
    auto *body = static_cast<Body *>(user);
    const qint64 length = qint64(size * count);
    if (body->bytes.size() + length > body->maxBytes) {
        body->overflowed = true;
        return 0; // stops the transfer
    }
    body->bytes.append(data, length);
    return size_t(length);
}

// Exactly one of bytes or file is set. offset counts the bytes already handed to libcurl, and size
// is the declared length.
struct Source
{
    const QByteArray *bytes = nullptr; // either these bytes
    QFile *file = nullptr; // or this file
    qint64 offset = 0;
    qint64 size = 0;
};

// The libcurl read callback. Each call is capped at size minus offset, so no more than the
// declared size is sent even if the file grew. It returns 0 once all bytes are out.
size_t supply(char *buffer, size_t size, size_t count, void *user)
{
    auto *source = static_cast<Source *>(user);
    const qint64 wanted = std::min<qint64>(qint64(size * count), source->size - source->offset);
    if (wanted <= 0)
        return 0;
    qint64 got = 0;
    if (source->bytes) {
        std::memcpy(buffer, source->bytes->constData() + source->offset, size_t(wanted));
        got = wanted;
    } else {
        got = source->file->read(buffer, wanted);
        if (got <= 0)
            return CURL_READFUNC_ABORT; // the file shrank or failed: never send a short object
    }
    source->offset += got;
    return size_t(got);
}

curl_slist *appendHeader(curl_slist *list, const char *name, const QByteArray &value)
{
    const QByteArray header = QByteArray(name) + ": " + value;
    return curl_slist_append(list, header.constData());
}

// Finds the first <name>…</name> within the first 64 KiB of the document, taking a value of up to
// 300 characters with no '<'. It returns the trimmed value, or an empty string when there is no
// match.
QString xmlField(const QByteArray &document, const QString &name)
{
    const QRegularExpression field(QStringLiteral("<%1>([^<]{0,300})</%1>").arg(name));
    const QRegularExpressionMatch match = field.match(QString::fromUtf8(document.left(kMaxErrorDocumentBytes)));
    return match.hasMatch() ? match.captured(1).trimmed() : QString();
}

/// Connection bounds, and AWS Signature V4 over every request.
void setUpSignedTransfer(CURL *curl, const QByteArray &url, const QByteArray &sigv4, const S3Credentials &credentials)
{
    curl_easy_setopt(curl, CURLOPT_URL, url.constData());
    // Limits the URL to http and https.
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    // Stops libcurl from using signals for its timeouts, which matters when it runs off the main
    // thread.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutS);
    // Together with the next line, the transfer is aborted once it falls below 1 byte per second
    // for kStallTimeoutS seconds.
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, kStallTimeoutS);
    curl_easy_setopt(curl, CURLOPT_AWS_SIGV4, sigv4.constData());
    curl_easy_setopt(curl, CURLOPT_USERNAME, credentials.accessKeyId.constData());
    curl_easy_setopt(curl, CURLOPT_PASSWORD, credentials.secretAccessKey.constData());
}

/// The headers the signature covers. libcurl 7.88 signs every header given here but does not add
/// the payload digest itself.
CurlHeaders signedHeaders(const QString &payloadSha256, const QByteArray &sessionToken, const S3PutHeaders &put)
{
    // The list goes to CurlHeaders. perform keeps that object alive through curl_easy_perform,
    // because libcurl reads the list during the transfer.
    curl_slist *list = nullptr;
    list = appendHeader(list, "x-amz-content-sha256", payloadSha256.toLatin1());
    if (!sessionToken.isEmpty())
        list = appendHeader(list, "x-amz-security-token", sessionToken);
    if (!put.contentType.isEmpty())
        list = appendHeader(list, "Content-Type", put.contentType.toLatin1());
    if (!put.cacheControl.isEmpty())
        list = appendHeader(list, "Cache-Control", put.cacheControl.toLatin1());
    return CurlHeaders(list);
}

/// HEAD asks for no body, PUT streams `source`, any other method but GET is named as it is.
void setMethod(CURL *curl, const char *method, Source *source)
{
    // GET needs no option because it is libcurl's default. DELETE goes through
    // CURLOPT_CUSTOMREQUEST.
    const QByteArrayView name(method);
    if (name == "HEAD") {
        curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    } else if (name == "PUT") {
        curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(curl, CURLOPT_READFUNCTION, supply);
        curl_easy_setopt(curl, CURLOPT_READDATA, source);
        // A declared size makes libcurl send Content-Length rather than chunked encoding. supply
        // stops at this same size.
        curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, curl_off_t(source->size));
    } else if (name != "GET") {
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method);
    }
}

/// What the store answered; on a refusal, its error document's code and message.
S3Response responseOf(CURL *curl, QByteArray body)
{
    S3Response response;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
    curl_off_t length = -1;
    curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    response.contentLength = length;
    response.body = std::move(body);
    if (response.status >= 300) {
        response.errorCode = xmlField(response.body, QStringLiteral("Code"));
        response.errorMessage = xmlField(response.body, QStringLiteral("Message"));
    }
    return response;
}

} // namespace

// The session token is optional. Only the key id and the secret must be non-empty.
expected<S3Credentials, QString> S3Credentials::fromEnvironment()
{
    S3Credentials credentials;
    credentials.accessKeyId = qgetenv("AWS_ACCESS_KEY_ID");
    credentials.secretAccessKey = qgetenv("AWS_SECRET_ACCESS_KEY");
    credentials.sessionToken = qgetenv("AWS_SESSION_TOKEN");
    if (credentials.accessKeyId.isEmpty() || credentials.secretAccessKey.isEmpty())
        return unexpected(QStringLiteral("set AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY in the environment "
                                         "(credentials are never taken from the command line)"));
    return credentials;
}

// For example, status 404 with code NoSuchKey and no message gives "404 NoSuchKey".
QString S3Response::describe() const
{
    QString text = QString::number(status);
    if (!errorCode.isEmpty())
        text += u' ' + errorCode;
    if (!errorMessage.isEmpty())
        text += QStringLiteral(" (") + errorMessage + u')';
    return text;
}

// The defaults are a GET with the empty payload digest and a body cap equal to the error-document
// limit. head, putBytes, putFile and remove keep that cap, and only get raises it.
struct S3Client::Request
{
    const char *method = "GET";
    QString key;
    Source *source = nullptr; // PUT only
    QString payloadSha256 = QString::fromLatin1(kEmptySha256);
    S3PutHeaders putHeaders{}; // PUT only
    qint64 maxBody = kMaxErrorDocumentBytes;
};

S3Client::S3Client(QString endpoint, QString bucket, QString region, S3Credentials credentials)
    : m_endpoint(std::move(endpoint)), m_bucket(std::move(bucket)), m_region(std::move(region)),
      m_credentials(std::move(credentials))
{}

QString S3Client::shown(const QString &key) const
{
    return QStringLiteral("s3://") + m_bucket + u'/' + key;
}

// Each request uses a new easy handle with a path-style URL, endpoint/bucket/key.
expected<S3Response, QString> S3Client::perform(const Request &request) const
{
    CurlEasy curl(curl_easy_init());
    if (!curl)
        return unexpected(QStringLiteral("libcurl could not start a request"));
    // Keys are checked to plain characters, so the path needs no escaping and is signed as sent.
    const QByteArray url = (m_endpoint + u'/' + m_bucket + u'/' + request.key).toUtf8();
    // libcurl's SigV4 provider string. For region eu-west-1 it is "aws:amz:eu-west-1:s3".
    const QByteArray sigv4 = "aws:amz:" + m_region.toLatin1() + ":s3";
    setUpSignedTransfer(curl.get(), url, sigv4, m_credentials);
    const CurlHeaders headers = signedHeaders(request.payloadSha256, m_credentials.sessionToken, request.putHeaders);
    curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers.get());
    setMethod(curl.get(), request.method, request.source);
    Body body;
    body.maxBytes = request.maxBody;
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &body);

    const CURLcode code = curl_easy_perform(curl.get());
    // Checked before code, because collect's refusal also ends curl_easy_perform with an error
    // code, and the size message is the clearer one.
    if (body.overflowed)
        return unexpected(QStringLiteral("%1 %2: the answer is larger than %3 bytes")
                              .arg(QLatin1StringView(request.method), shown(request.key))
                              .arg(request.maxBody));
    if (code != CURLE_OK)
        return unexpected(QStringLiteral("%1 %2: %3")
                              .arg(QLatin1StringView(request.method), shown(request.key),
                                   QString::fromUtf8(curl_easy_strerror(code))));
    return responseOf(curl.get(), std::move(body.bytes));
}

expected<S3Response, QString> S3Client::get(const QString &key, qint64 maxBytes) const
{
    return perform({.method = "GET", .key = key, .maxBody = maxBytes});
}

expected<S3Response, QString> S3Client::head(const QString &key) const
{
    return perform({.method = "HEAD", .key = key});
}

// The payload digest is computed from the bytes here. putFile instead takes it from the caller.
expected<S3Response, QString> S3Client::putBytes(const QString &key, const QByteArray &bytes,
                                                 const S3PutHeaders &headers) const
{
    Source source{.bytes = &bytes, .size = bytes.size()};
    const QString sha256 = QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
    return perform({.method = "PUT", .key = key, .source = &source, .payloadSha256 = sha256, .putHeaders = headers});
}

// The file stays open only for this call. Source reads it from its current position up to size
// bytes.
expected<S3Response, QString> S3Client::putFile(const QString &key, const QString &path, qint64 size,
                                                const QString &sha256, const S3PutHeaders &headers) const
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return unexpected(QStringLiteral("cannot read '%1': %2").arg(path, file.errorString()));
    Source source{.file = &file, .size = size};
    return perform({.method = "PUT", .key = key, .source = &source, .payloadSha256 = sha256, .putHeaders = headers});
}

expected<S3Response, QString> S3Client::remove(const QString &key) const
{
    return perform({.method = "DELETE", .key = key});
}

} // namespace korvane
