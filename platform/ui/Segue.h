#pragma once

#include <QString>
#include <any>
#include <functional>
#include <memory>

namespace platform {

class Segue;
class Storyboard;
class ViewController;

// What view and window controllers share: the storyboard they came from and segues.
// Controllers live in std::shared_ptr; a storyboard scene is made with std::make_shared.
// A sender or represented object is "any object": callers pass std::shared_ptr<T> of the record's
// own type and receivers test it with std::any_cast.
class Controller : public std::enable_shared_from_this<Controller> {
public:
    Controller() = default;
    virtual ~Controller();
    Controller(const Controller &) = delete;
    Controller &operator=(const Controller &) = delete;

    // The storyboard that made this controller, or none.
    std::shared_ptr<Storyboard> storyboard() const { return m_storyboard; }
    // The storyboard scene identifier this controller was made from (empty when made in code).
    const QString &identifier() const { return m_identifier; }

    // Looks the segue up among the segues of this controller's scene, makes the destination, calls
    // prepareForSegue and performs it. Throws platform::Exception ("NSInvalidArgumentException")
    // when this controller's scene has no such segue.
    void performSegueWithIdentifier(const QString &identifier, const std::any &sender = {});
    virtual void prepareForSegue(Segue &segue, const std::any &sender);

    // Readable name of the controller's class and scene, for messages.
    QString describe() const;

protected:
    // This controller as a shared_ptr; throws platform::Exception ("NSInternalInconsistencyException")
    // when it is not held by one.
    std::shared_ptr<Controller> sharedController();
    template <class T> std::shared_ptr<T> sharedAs() { return std::dynamic_pointer_cast<T>(sharedController()); }

private:
    friend class Storyboard;
    std::shared_ptr<Storyboard> m_storyboard;
    QString m_identifier;
};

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

// Shows and hides a presented view controller for presentViewController(vc, animator). The
// presentation keeps the animator until the dismissal has been handed to it.
class PresentationAnimator {
public:
    virtual ~PresentationAnimator();
    virtual void animatePresentationOfViewController(const std::shared_ptr<ViewController> &viewController,
                                                     const std::shared_ptr<ViewController> &fromViewController) = 0;
    virtual void animateDismissalOfViewController(const std::shared_ptr<ViewController> &viewController,
                                                  const std::shared_ptr<ViewController> &fromViewController) = 0;
};

namespace detail {
// Throws platform::Exception ("NSInternalInconsistencyException") off the main thread.
void requireMainThread(const char *what);
QString demangledName(const char *mangled);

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
