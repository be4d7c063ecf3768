#pragma once

#include "platform/foundation/Exception.h"
#include "platform/ui/Segue.h"

#include <QString>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace platform {

enum class SegueKind {
    Show,   // a window controller's window is shown; a view controller is presented in a window
    Modal,  // as Show, modal to the application
    Embed,  // the destination becomes a child view controller inside the source's view, on load
    Custom, // performed by the registered segue class named in segueClass
};

// One scene: its identifier and the factory of its controller. A window scene may name the scene
// of its content view controller. The controller class builds its own view from its form.
struct SceneDescription {
    QString identifier;
    std::function<std::shared_ptr<Controller>()> make;
    QString contentScene;
};

struct SegueDescription {
    SegueDescription() = default;
    SegueDescription(QString identifier, QString source, QString destination, SegueKind kind,
                     QString segueClass = {}, QString container = {}, QString destinationStoryboard = {})
        : identifier(std::move(identifier)), source(std::move(source)), destination(std::move(destination)),
          kind(kind), segueClass(std::move(segueClass)), container(std::move(container)),
          destinationStoryboard(std::move(destinationStoryboard))
    {
    }

    QString identifier;
    QString source;                // scene identifier
    QString destination;           // scene identifier
    SegueKind kind = SegueKind::Custom;
    QString segueClass;            // Custom: the registered segue class
    QString container;             // Embed: object name of the widget in the source's view (empty: the view)
    QString destinationStoryboard; // empty: the same storyboard
};

// A named set of scenes and segues, registered in code (QV_STORYBOARD_SCENE, QV_STORYBOARD_SEGUE)
// and instantiated by name. Main thread only.
class Storyboard : public std::enable_shared_from_this<Storyboard> {
public:
    // Throws platform::Exception ("NSInvalidArgumentException") when no storyboard has that name.
    static std::shared_ptr<Storyboard> storyboardWithName(const QString &name);

    const QString &name() const { return m_name; }

    // Throws platform::Exception ("NSInvalidArgumentException") for an unknown identifier.
    std::shared_ptr<Controller> instantiateControllerWithIdentifier(const QString &identifier) const;
    // The same, as the given class; throws when the scene's controller is of another class.
    template <class T> std::shared_ptr<T> instantiateControllerWithIdentifier(const QString &identifier) const
    {
        auto controller = std::dynamic_pointer_cast<T>(instantiateControllerWithIdentifier(identifier));
        if (!controller)
            throw Exception(InvalidArgumentException, wrongClassReason(identifier));
        return controller;
    }
    // Throws when the storyboard has no initial scene.
    std::shared_ptr<Controller> instantiateInitialController() const;

    std::optional<SegueDescription> segueDescription(const QString &sourceScene, const QString &identifier) const;
    std::vector<SegueDescription> seguesFromScene(const QString &sourceScene) const;

    // Registration; a scene or segue registered again replaces the earlier one.
    static void registerScene(const QString &storyboard, SceneDescription scene);
    static void registerSegue(const QString &storyboard, SegueDescription segue);
    static void setInitialScene(const QString &storyboard, const QString &identifier);

    // Makes the segue object for a description (custom class or built-in kind).
    std::shared_ptr<Segue> makeSegue(const SegueDescription &description, std::shared_ptr<Controller> source,
                                     std::shared_ptr<Controller> destination) const;

    struct Data;
    explicit Storyboard(QString name, std::shared_ptr<const Data> data);

private:
    QString wrongClassReason(const QString &identifier) const;
    std::shared_ptr<Controller> instantiate(const QString &identifier, int depth) const;

    QString m_name;
    std::shared_ptr<const Data> m_data;
};

namespace detail {
struct StoryboardRegistrar {
    explicit StoryboardRegistrar(const std::function<void()> &registration) { registration(); }
};
} // namespace detail

} // namespace platform

// Registrations run when their translation unit is linked in: put them in the controller's .cpp
// of an executable, or link the static library that holds them whole.
#define QV_STORYBOARD_SCENE(storyboard, identifier, Class)                                               \
    static const ::platform::detail::StoryboardRegistrar QV_UI_CONCAT(qvSceneRegistrar_, __LINE__)([] {   \
        ::platform::Storyboard::registerScene(                                                           \
            QStringLiteral(storyboard),                                                                  \
            {QStringLiteral(identifier), [] { return std::make_shared<Class>(); }, QString()});          \
    })

#define QV_STORYBOARD_WINDOW_SCENE(storyboard, identifier, Class, contentScene)                          \
    static const ::platform::detail::StoryboardRegistrar QV_UI_CONCAT(qvSceneRegistrar_, __LINE__)([] {   \
        ::platform::Storyboard::registerScene(                                                           \
            QStringLiteral(storyboard),                                                                  \
            {QStringLiteral(identifier), [] { return std::make_shared<Class>(); },                       \
             QStringLiteral(contentScene)});                                                             \
    })

// QV_STORYBOARD_SEGUE("Main", {"open-collectionView", "viewController", "collectionView",
//                              platform::SegueKind::Custom, "QVNoWindowSegue"})
#define QV_STORYBOARD_SEGUE(storyboard, ...)                                                             \
    static const ::platform::detail::StoryboardRegistrar QV_UI_CONCAT(qvSegueRegistrar_, __LINE__)([] {   \
        ::platform::Storyboard::registerSegue(QStringLiteral(storyboard), ::platform::SegueDescription __VA_ARGS__); \
    })

#define QV_STORYBOARD_INITIAL_SCENE(storyboard, identifier)                                              \
    static const ::platform::detail::StoryboardRegistrar QV_UI_CONCAT(qvInitialRegistrar_, __LINE__)([] { \
        ::platform::Storyboard::setInitialScene(QStringLiteral(storyboard), QStringLiteral(identifier)); \
    })
