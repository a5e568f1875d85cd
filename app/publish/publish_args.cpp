// SPDX-License-Identifier: MIT
#include "publish/publish_args.h"

#include <QRegularExpression>
#include <QUrl>

namespace korvane {
namespace {

// S3's rule for bucket names that work with path-style addresses everywhere.
const QRegularExpression kBucketName(QStringLiteral("^[a-z0-9][a-z0-9.-]{1,61}[a-z0-9]$"));
// Keys stay to characters every store and signer treat alike (no escaping in the signed path).
const QRegularExpression kPrefixSegment(QStringLiteral("^[A-Za-z0-9._-]+$"));
// Also S3's own form of a region name ("us-east-1", "auto" for some stores).
const QRegularExpression kRegionName(QStringLiteral("^[a-z0-9-]{1,32}$"));

// Upper bound for --keep; its lower bound is 1, set where apply calls wholeNumber.
constexpr int kMaxKeep = 1000;
// Upper bound for --grace; zero is allowed, so with --grace 0 an unnamed object can go as soon as
// its last naming release has been replaced.
constexpr int kMaxGraceDays = 36500;

expected<void, QString> setTarget(PublishArgs &args, const QString &value)
{
    static const QString scheme = QStringLiteral("s3://");
    if (!value.startsWith(scheme))
        return unexpected(QStringLiteral("--to takes s3://BUCKET/PREFIX, not '%1'").arg(value));
    const QString rest = value.mid(scheme.size());
    const qsizetype slash = rest.indexOf(u'/');
    args.bucket = slash < 0 ? rest : rest.left(slash);
    QString prefix = slash < 0 ? QString() : rest.mid(slash + 1);
    // Trailing slashes are dropped so keyOf never builds "//". A leading slash or an inner "//"
    // still leaves an empty segment, and the segment check below rejects it.
    while (prefix.endsWith(u'/'))
        prefix.chop(1);
    // The pattern itself admits consecutive dots, so "a..b" matches it and is only rejected by
    // this second test.
    if (!kBucketName.match(args.bucket).hasMatch() || args.bucket.contains(QStringLiteral("..")))
        return unexpected(QStringLiteral("'%1' is not a bucket name (3-63 of a-z, 0-9, '.', '-')").arg(args.bucket));
    if (!prefix.isEmpty()) {
        for (const QString &segment : prefix.split(u'/')) {
            if (!kPrefixSegment.match(segment).hasMatch() || segment == u"." || segment == u"..")
                return unexpected(
                    QStringLiteral("the prefix '%1' may hold only A-Z, a-z, 0-9, '.', '_', '-' between single '/'")
                        .arg(prefix));
        }
    }
    // The prefix is set only once every segment has passed; an empty prefix puts keys at the
    // bucket root.
    args.prefix = prefix;
    return {};
}

bool isLoopback(const QString &host)
{
    // Matches any 127.x.y.z written with one to three digits per part. "::1" is compared without
    // brackets because it is tested against QUrl::host().
    static const QRegularExpression ipv4Loopback(QStringLiteral("^127(\\.[0-9]{1,3}){3}$"));
    return host == u"localhost" || host == u"::1" || ipv4Loopback.match(host).hasMatch();
}

expected<void, QString> setEndpoint(PublishArgs &args, const QString &value)
{
    const QUrl url(value, QUrl::StrictMode);
    const QString scheme = url.scheme();
    if (!url.isValid() || url.host().isEmpty() || (scheme != u"https" && scheme != u"http") || !url.userInfo().isEmpty()
        || url.hasQuery() || url.hasFragment() || (url.path() != u"" && url.path() != u"/"))
        return unexpected(QStringLiteral("--endpoint takes https://HOST[:PORT], not '%1'").arg(value));
    // The signature keeps the secret off the wire, but a session token and the requests themselves
    // would travel in the clear.
    if (scheme == u"http" && !isLoopback(url.host()))
        return unexpected(QStringLiteral("--endpoint must use https unless it is a loopback address: '%1'").arg(value));
    args.endpoint = url.toString(QUrl::RemovePath | QUrl::StripTrailingSlash);
    return {};
}

// toInt reports failure for text that is not a number or does not fit an int. A leading '+' is
// refused separately, so "+5" fails while "5" passes. Every failure gives the same message naming
// the allowed range.
expected<int, QString> wholeNumber(const QString &option, const QString &value, int lowest, int highest)
{
    bool ok = false;
    const int number = value.toInt(&ok);
    if (!ok || number < lowest || number > highest || value.startsWith(u'+'))
        return unexpected(QStringLiteral("%1 takes a whole number from %2 to %3, not '%4'")
                              .arg(option, QString::number(lowest), QString::number(highest), value));
    return number;
}

// Handles one option/value pair. parse has already limited option to its known list, so anything
// not matched by the earlier tests is --grace. The --publish folder is stored unchecked here;
// parse only tests later that it is not empty.
expected<void, QString> apply(PublishArgs &args, const QString &option, const QString &value)
{
    if (option == u"--publish") {
        args.releaseDir = value;
        return {};
    }
    if (option == u"--to")
        return setTarget(args, value);
    if (option == u"--endpoint")
        return setEndpoint(args, value);
    if (option == u"--region") {
        if (!kRegionName.match(value).hasMatch())
            return unexpected(QStringLiteral("'%1' is not a region name").arg(value));
        args.region = value;
        return {};
    }
    if (option == u"--keep") {
        const expected<int, QString> keep = wholeNumber(option, value, 1, kMaxKeep);
        if (!keep)
            return unexpected(keep.error());
        args.keep = *keep;
        return {};
    }
    const expected<int, QString> grace = wholeNumber(option, value, 0, kMaxGraceDays);
    if (!grace)
        return unexpected(grace.error());
    args.graceDays = *grace;
    return {};
}

} // namespace

// True when "--publish" appears anywhere in the list, even in a value position.
bool isPublishMode(const QStringList &arguments)
{
    return arguments.contains(QStringLiteral("--publish"));
}

// Reads the arguments as option/value pairs from index 0, so every even position must be a known
// option. A stray value shifts the pairing and is reported as an unknown option. Each option may
// appear once, and the duplicate test runs before the missing-value test. Absent --region, --keep
// and --grace keep their member defaults.
expected<PublishArgs, QString> PublishArgs::parse(const QStringList &arguments)
{
    static const QStringList withValue{QStringLiteral("--publish"),  QStringLiteral("--to"),
                                       QStringLiteral("--endpoint"), QStringLiteral("--region"),
                                       QStringLiteral("--keep"),     QStringLiteral("--grace")};
    PublishArgs args;
    QStringList seen;
    for (qsizetype i = 0; i < arguments.size(); i += 2) {
        const QString &option = arguments.at(i);
        if (!withValue.contains(option))
            return unexpected(
                QStringLiteral("unknown option '%1' (korvane-updater --publish --help lists them)").arg(option));
        if (seen.contains(option))
            return unexpected(QStringLiteral("%1 is given twice").arg(option));
        seen.append(option);
        if (i + 1 >= arguments.size())
            return unexpected(QStringLiteral("%1 needs a value").arg(option));
        if (const expected<void, QString> applied = apply(args, option, arguments.at(i + 1)); !applied)
            return unexpected(applied.error());
    }
    // The required options are tested in a fixed order, so with several missing only the first,
    // --publish, is reported.
    if (args.releaseDir.isEmpty())
        return unexpected(QStringLiteral("--publish needs the release folder"));
    if (args.bucket.isEmpty())
        return unexpected(QStringLiteral("--to s3://BUCKET/PREFIX is required"));
    if (args.endpoint.isEmpty())
        return unexpected(QStringLiteral("--endpoint URL is required (e.g. https://s3.eu-central-1.amazonaws.com)"));
    return args;
}

QString publishHelpText()
{
    return QStringLiteral(
        "Usage: korvane-updater --publish DIR --to s3://BUCKET/PREFIX --endpoint URL [OPTION]...\n"
        "Upload a release folder written by the generator (with --layout by-digest) to S3-compatible\n"
        "object storage, so that no client ever sees a manifest whose files are not there yet.\n"
        "\n"
        "  --publish DIR      the release folder: files.json, files.json.sig when signed, patches/\n"
        "  --to s3://BUCKET/PREFIX\n"
        "                     where files.json, files.json.sig, published.json, objects/ and patches/ go\n"
        "  --endpoint URL     the store's address, e.g. https://s3.eu-central-1.amazonaws.com\n"
        "                     (plain http only for a loopback address)\n"
        "  --region R         the region the requests are signed for (default: us-east-1)\n"
        "  --keep N           objects named by the last N published manifests are kept (default: 3)\n"
        "  --grace DAYS       older objects are removed only DAYS after their last manifest was\n"
        "                     replaced (default: 14)\n"
        "  -h, --help         show this help and exit\n"
        "\n"
        "Credentials come only from the environment: AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY and,\n"
        "for temporary credentials, AWS_SESSION_TOKEN. Requests are signed with AWS Signature V4.\n"
        "\n"
        "Order: every file as objects/<sha256> and every patch (Cache-Control: public,\n"
        "max-age=31536000, immutable; an object already there with the same size is skipped), then\n"
        "files.json.sig holding the new signature lines beside the previous release's, then files.json\n"
        "(Cache-Control: no-cache), then the index published.json, then pruning. Publishing the same\n"
        "folder again uploads no file.\n"
        "\n"
        "Exit status: 0 when the release is published, 1 after an error (printed on standard error as\n"
        "\"Error: ...\"; the previously published files.json stays in place).\n");
}

} // namespace korvane
