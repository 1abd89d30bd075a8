"""Classes built from C++ are ordinary Python classes, as a class statement makes them."""
import pytest

import quovrapy._rtprobe as probe


def test_plain_class_namespace():
    cls = probe.Probe
    assert type(cls) is type and cls.__bases__ == (object,)
    assert (cls.__module__, cls.__qualname__, cls.__doc__) == ("quovrapy._rtprobe", "Probe", "Probe class.")
    assert type(cls.__array_priority__) is int and cls.__array_priority__ == 100
    obj = cls()
    obj.anything = 1
    assert obj.__dict__ == {"anything": 1}
    assert list(cls.__dict__)[:4] == ["__module__", "__doc__", "__array_priority__", "m"]


def test_metaclass_is_derived_from_the_bases():
    seen = []

    class Meta(type):
        @classmethod
        def __prepare__(mcls, name, bases):
            seen.append((name, bases))
            return {"prepared": True}

    class Base(metaclass=Meta):
        pass

    cls = probe.build((Base,))
    assert type(cls) is Meta and cls.__bases__ == (Base,)
    assert seen[-1] == ("Probe", (Base,)) and cls.prepared is True
    assert isinstance(cls(), Base)


def test_metaclass_conflict_is_a_type_error():
    class M1(type):
        pass

    class M2(type):
        pass

    with pytest.raises(TypeError, match="metaclass conflict"):
        probe.build((M1("A", (), {}), M2("B", (), {})))


def test_base_that_cannot_be_subclassed():
    with pytest.raises(TypeError, match="^type 'bool' is not an acceptable base type$"):
        probe.build((bool,))


@pytest.mark.parametrize("name,decorator", [("s", staticmethod), ("c", classmethod)])
def test_static_and_class_members_are_made_as_the_decorators_make_them(name, decorator):
    wrapped = vars(probe.Probe)[name]
    func = wrapped.__func__
    assert type(wrapped) is decorator and wrapped.__wrapped__ is func
    # what the running interpreter's decorator copies from the same function, and nothing else
    assert vars(wrapped) == vars(decorator(func))
    assert (wrapped.__name__, wrapped.__qualname__, wrapped.__module__) == (name, "Probe." + name, "quovrapy._rtprobe")
    assert wrapped.__doc__ is func.__doc__
