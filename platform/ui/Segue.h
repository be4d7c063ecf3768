#pragma once

#include "platform/ui/Controller.h"

#include <QString>
#include <any>
#include <functional>
#include <memory>

namespace platform {

// A transition from a source controller to a destination controller. The built-in kinds of a
// storyboard are performed by this class; a custom segue class overrides perform() and is
// registered by name (QV_SEGUE_CLASS).
class Segue : public std::enable_shared_from_this<Segue> {
public:
    using PerformHandler = std::function<void(Segue &)>;
    using Factory = std::function<std::shared_ptr<Segue>(
        const QString &identifier, std::shared_ptr<Controller> source, std::shared_ptr<Controller> destination)>;

    Segue(QString identifier, std::shared_ptr<Controller> source, std::shared_ptr<Controller> destination);
    virtual ~Segue();

    // A segue whose perform() runs the handler.
    static std::shared_ptr<Segue> segueWithIdentifier(const QString &identifier, std::shared_ptr<Controller> source,
                                                      std::shared_ptr<Controller> destination, PerformHandler handler);

    const QString &identifier() const { return m_identifier; }
    const std::shared_ptr<Controller> &sourceController() const { return m_source; }
    const std::shared_ptr<Controller> &destinationController() const { return m_destination; }
    template <class T> std::shared_ptr<T> source() const { return std::dynamic_pointer_cast<T>(m_source); }
    template <class T> std::shared_ptr<T> destination() const { return std::dynamic_pointer_cast<T>(m_destination); }

    // Runs the perform handler; does nothing when there is none.
    virtual void perform();

    // Custom segue classes, by class name.
    static void registerClass(const QString &className, Factory factory);
    static bool hasClass(const QString &className);
    // Throws platform::Exception ("NSInvalidArgumentException") for an unknown class name.
    static std::shared_ptr<Segue> makeSegue(const QString &className, const QString &identifier,
                                            std::shared_ptr<Controller> source,
                                            std::shared_ptr<Controller> destination);

    void setPerformHandler(PerformHandler handler) { m_handler = std::move(handler); }

private:
    QString m_identifier;
    std::shared_ptr<Controller> m_source;
    std::shared_ptr<Controller> m_destination;
    PerformHandler m_handler;
};

namespace detail {
template <class T> struct SegueClassRegistrar {
    explicit SegueClassRegistrar(const char *name)
    {
        Segue::registerClass(QString::fromLatin1(name),
                             [](const QString &identifier, std::shared_ptr<Controller> source,
                                std::shared_ptr<Controller> destination) -> std::shared_ptr<Segue> {
                                 return std::make_shared<T>(identifier, std::move(source), std::move(destination));
                             });
    }
};
} // namespace detail

} // namespace platform

#define QV_UI_CONCAT_(a, b) a##b
#define QV_UI_CONCAT(a, b) QV_UI_CONCAT_(a, b)

// Registers a custom segue class under its own name; T has the constructor of Segue. The
// registration runs when the translation unit is linked in: put it in the class's .cpp file of an
// executable, or link its static library whole.
#define QV_SEGUE_CLASS(T) \
    static const ::platform::detail::SegueClassRegistrar<T> QV_UI_CONCAT(qvSegueClassRegistrar_, __LINE__)(#T)
