#pragma once

#include <QString>
#include <any>
#include <memory>

namespace platform {

class Segue;
class Storyboard;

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

namespace detail {
// Throws platform::Exception ("NSInternalInconsistencyException") off the main thread.
void requireMainThread(const char *what);
QString demangledName(const char *mangled);
} // namespace detail

} // namespace platform
