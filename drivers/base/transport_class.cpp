// Transport classes: the companion devices of a class follow the device
// they describe through set-up, addition, configuration, removal and
// destruction.  An anonymous class calls back only and makes none.
#include <tovix/attribute_container.h>
#include <tovix/bug.h>
#include <tovix/mutex.h>
#include <tovix/transport_class.h>

namespace {

// The mark of an anonymous class: its set-up and removal do nothing.
int anon_transport_dummy_function(struct transport_class *, struct device *, struct device *) { return 0; }

bool is_anon(struct transport_class *tclass) { return tclass->setup == anon_transport_dummy_function; }

struct transport_class *tclass_of(struct attribute_container *cont)
{
    return container_of(cont->class_, struct transport_class, class_);
}

int transport_setup_classdev(struct attribute_container *cont, struct device *dev, struct device *classdev)
{
    struct transport_class *tclass = tclass_of(cont);
    if (tclass->setup)
        tclass->setup(tclass, dev, classdev);
    return 0;
}

// The walk's callbacks return nothing to the walker: the first error of
// an addition is kept here, one addition at a time.
DEFINE_MUTEX(transport_add_mutex);
int transport_add_error;

int transport_add_class_device(struct attribute_container *cont, struct device *, struct device *classdev)
{
    // An anonymous class has no companion to add.
    if (!classdev)
        return 0;
    struct transport_container *tcont = attribute_container_to_transport_container(cont);
    int error = attribute_container_add_class_device(classdev);
    if (!error && tcont->statistics)
        error = sysfs_create_group(&classdev->kobj, tcont->statistics);
    if (error && !transport_add_error)
        transport_add_error = error;
    return error;
}

int transport_configure(struct attribute_container *cont, struct device *dev, struct device *classdev)
{
    struct transport_class *tclass = tclass_of(cont);
    if (tclass->configure)
        tclass->configure(tclass, dev, classdev);
    return 0;
}

int transport_remove_classdev(struct attribute_container *cont, struct device *dev, struct device *classdev)
{
    struct transport_container *tcont = attribute_container_to_transport_container(cont);
    struct transport_class *tclass = tclass_of(cont);

    if (tclass->remove)
        tclass->remove(tclass, dev, classdev);
    if (!is_anon(tclass)) {
        if (tcont->statistics)
            sysfs_remove_group(&classdev->kobj, tcont->statistics);
        attribute_container_class_device_del(classdev);
    }
    return 0;
}

void transport_destroy_classdev(struct attribute_container *cont, struct device *, struct device *classdev)
{
    // The reference the companion was made with; the list's own went
    // when it was taken off.
    if (!is_anon(tclass_of(cont)))
        put_device(classdev);
}

} // namespace

extern "C" {

int transport_class_register(struct transport_class *tclass) { return class_register(&tclass->class_); }

void transport_class_unregister(struct transport_class *tclass) { class_unregister(&tclass->class_); }

int anon_transport_class_register(struct anon_transport_class *atc)
{
    atc->container.class_ = &atc->tclass.class_;
    attribute_container_set_no_classdevs(&atc->container);
    int error = attribute_container_register(&atc->container);
    if (error)
        return error;
    atc->tclass.setup = anon_transport_dummy_function;
    atc->tclass.remove = anon_transport_dummy_function;
    return 0;
}

void anon_transport_class_unregister(struct anon_transport_class *atc)
{
    if (unlikely(attribute_container_unregister(&atc->container)))
        BUG();
}

void transport_setup_device(struct device *dev) { attribute_container_add_device(dev, transport_setup_classdev); }

int transport_add_device(struct device *dev)
{
    mutex_lock(&transport_add_mutex);
    transport_add_error = 0;
    attribute_container_device_trigger(dev, transport_add_class_device);
    int error = transport_add_error;
    mutex_unlock(&transport_add_mutex);
    return error;
}

void transport_configure_device(struct device *dev) { attribute_container_device_trigger(dev, transport_configure); }

void transport_remove_device(struct device *dev)
{
    attribute_container_device_trigger(dev, transport_remove_classdev);
}

void transport_destroy_device(struct device *dev)
{
    attribute_container_remove_device(dev, transport_destroy_classdev);
}

} // extern "C"
