#include "API/Entities/QVUser.h"

#include "API/Entities/QVJsonConversion.h"

#include <QCborValue>

namespace {

// These are the archive's keys, shared by encoding and decoding; changing one makes that field
// unreadable in archives already written. They are separate from the server's keys: the id is
// "userId" here but "id" in the JSON.
const QString kUserId = QStringLiteral("userId");
const QString kFirstName = QStringLiteral("firstName");
const QString kLastName = QStringLiteral("lastName");
const QString kEmail = QStringLiteral("email");
const QString kPhoto = QStringLiteral("photo");
const QString kIsTeacher = QStringLiteral("isTeacher");
const QString kIsParent = QStringLiteral("isParent");
const QString kIsStudent = QStringLiteral("isStudent");

bool isSpaceOrTab(QChar c)
{
    // The space category also covers the no-break space, but not line breaks, which therefore stay
    // in a name.
    return c == u'\t' || c.category() == QChar::Separator_Space;
}

QString trimmedSpacesAndTabs(const QString &text)
{
    qsizetype begin = 0;
    qsizetype end = text.size();
    // The bounds check stops the scan on text made of blanks alone, which gives an empty result.
    while (begin < end && isSpaceOrTab(text[begin]))
        ++begin;
    while (end > begin && isSpaceOrTab(text[end - 1]))
        --end;
    return text.mid(begin, end - begin);
}

} // namespace

const QString &QVUser::className()
{
    static const QString name = QStringLiteral("QVUser");
    return name;
}

std::shared_ptr<QVUser> QVUser::initWithDictionary(const QJsonObject &dictionary)
{
    auto user = std::make_shared<QVUser>(Private());
    user->m_userId = QVJson::integerValue(dictionary.value(QStringLiteral("id")));
    user->m_firstName = dictionary.value(QStringLiteral("firstName"));
    user->m_lastName = dictionary.value(QStringLiteral("lastName"));
    user->m_email = dictionary.value(QStringLiteral("email"));
    user->m_photo = QVJson::urlValue(dictionary.value(QStringLiteral("photo")));
    user->m_isTeacher = true;
    user->m_isParent = false;
    user->m_isStudent = false;
    return user;
}

std::shared_ptr<QVUser> QVUser::initWithDictionary(const QJsonValue &dictionary)
{
    return initWithDictionary(dictionary.toObject());
}

std::shared_ptr<QVUser> QVUser::initWithCoder(const platform::KeyedUnarchiver &coder)
{
    if (!isArchiveOf(coder))
        return nullptr;
    auto user = std::make_shared<QVUser>(Private());
    user->m_userId = coder.decodeInt(kUserId).value_or(0);
    user->m_firstName = QVJson::decodeText(coder, kFirstName);
    user->m_lastName = QVJson::decodeText(coder, kLastName);
    user->m_email = QVJson::decodeText(coder, kEmail);
    const QCborValue photo = coder.decodeValue(kPhoto);
    if (photo.isUrl()) {
        const QUrl url = photo.toUrl();
        if (url.isValid())
            user->m_photo = url;
    }
    user->m_isTeacher = coder.decodeBool(kIsTeacher).value_or(false);
    user->m_isParent = coder.decodeBool(kIsParent).value_or(false);
    user->m_isStudent = coder.decodeBool(kIsStudent).value_or(false);
    return user;
}

void QVUser::encodeWithCoder(platform::KeyedArchiver &coder) const
{
    coder.encodeInt(kUserId, m_userId);
    coder.encodeJson(kFirstName, m_firstName);
    coder.encodeJson(kLastName, m_lastName);
    coder.encodeJson(kEmail, m_email);
    if (!m_photo.isEmpty())
        coder.encodeValue(kPhoto, QCborValue(m_photo));
    coder.encodeBool(kIsTeacher, m_isTeacher);
    coder.encodeBool(kIsParent, m_isParent);
    coder.encodeBool(kIsStudent, m_isStudent);
}

std::shared_ptr<QVUser> QVUser::updateIsParent(bool isParent, bool isTeacher)
{
    m_isTeacher = isTeacher;
    m_isParent = isParent;
    // Derived so that the flags cannot contradict each other: (false, false) makes a student,
    // while (true, true) stays both teacher and parent and getUserType reports 0.
    m_isStudent = !isTeacher && !isParent;
    // Needs an object owned by a shared_ptr, as the factory methods make it.
    return shared_from_this();
}

QString QVUser::getFullName() const
{
    // When one name is empty the joining space is left at an edge and trimmed: "" and "Berg" give
    // "Berg". Spaces inside a name stay.
    return trimmedSpacesAndTabs(QVJson::displayText(m_firstName) + u' ' + QVJson::displayText(m_lastName));
}

qint32 QVUser::getUserType() const
{
    // The order decides when several flags are set, which a decoded archive may contain.
    if (m_isStudent)
        return 2;
    if (m_isTeacher)
        return 0;
    if (m_isParent)
        return 1;
    return 3;
}

QString QVUser::getUserTypeString() const
{
    switch (getUserType()) {
    case 0:
        return QStringLiteral("teacher");
    case 1:
        return QStringLiteral("parent");
    case 2:
        return QStringLiteral("student");
    default:
        return QStringLiteral("unknown");
    }
}

QString QVUser::description() const
{
    // One arg() call with all the texts fills the places in a single pass, so a name containing
    // "%5" is not taken for a placeholder.
    return QStringLiteral("<%1: %2, id: %3, name: %4, photo: %5, type: %6>")
        .arg(className(), QVJson::pointerText(this), QString::number(m_userId), getFullName(),
             QVJson::debugText(m_photo), getUserTypeString());
}
