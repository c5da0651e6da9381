"""Status texts and CipcError; the registry helpers' round trip on the library's store."""
import pytest

import cipc
from cipc import registry


@pytest.mark.parametrize("code, text", [
    (0, "NO_ERROR"),
    (2, "ERROR_FILE_NOT_FOUND"),
    (231, "ERROR_PIPE_BUSY"),
    (0xE2000053, "E_NullPointer"),
    (0xE200003C, "E_TimedOut"),
    (0x12345, "Error_74565[0x12345]"),
    (0xFFFFFFFF, "Error_-1[0xFFFFFFFF]"),
])
def test_error_texts(code, text):
    error = cipc.CipcError(code)
    assert (cipc.errstr(code), error.code, error.text, str(error)) == (text, code, text, "%s (0x%08X)" % (text, code))


def test_texts_take_either_form_of_a_code_and_refuse_wider_values():
    assert cipc.errstr(-503316430) == cipc.errstr(0xE2000032) == "E_BadMagic"
    assert cipc.errstr_ex(-2147483648) == "[W]_Error_-2147483648[0x80000000]"
    for wide in (0x100000000, 0x100000005, -0x80000001, 1 << 40):
        for text in (cipc.errstr, cipc.errstr_ex):
            with pytest.raises(ValueError):
                text(wide)


@pytest.mark.parametrize("fail, code", [
    (lambda name: cipc.Endpoint(name, cipc.SENDONLY).send(name + "_nobody", b"x"), 2),
    (lambda name: cipc.Endpoint(name, cipc.SENDONLY).poll(0), cipc.E_NotUpYet),
    (lambda name: cipc.Endpoint(name, cipc.CLIENTONLY, instances=0), cipc.E_OutOfRange),
    (lambda name: cipc.Endpoint(name, 4), cipc.E_OutOfRange),
])
def test_failures_raise_cipc_error_with_the_status(fail, code, port_name):
    with pytest.raises(cipc.CipcError) as raised:
        fail(port_name())
    assert raised.value.code == code


@pytest.fixture
def store(tmp_path, monkeypatch):
    # A store of the test's own, gone with its folder.
    monkeypatch.setenv("CIPC_REGISTRY_DIR", str(tmp_path))


VALUES = [
    ("sz", "plain text"),
    ("sz", "ü and € in UTF-8 " + "long " * 200),  # beyond the first read buffer
    ("expand_sz", "%HOME%/not expanded"),
    ("multi_sz", ["one", "two", "three"]),
    ("multi_sz", []),
    ("wcs", "wide \u0100\u4e2d text"),
    ("dword", 0xFFFFFFFF),
    ("bin", bytes(range(256)) * 4),
    ("bin", b""),
]


@pytest.mark.parametrize("kind, value", VALUES)
def test_registry_values_round_trip(kind, value, store):
    with registry.create_key(registry.HKEY_CURRENT_USER, "Software", "cipc-python") as key:
        getattr(key, "set_" + kind)("value", value)
    with registry.open_key(registry.HKEY_CURRENT_USER, "Software\\cipc-python") as key:
        assert getattr(key, "get_" + kind)("value") == value


@pytest.mark.parametrize("value", [1 << 32, (1 << 32) + 7, -(1 << 31) - 1])
def test_registry_dword_that_does_not_fit_32_bits_is_refused(value, store):
    with registry.create_key(registry.HKEY_CURRENT_USER, "Software", "cipc-python") as key:
        with pytest.raises(ValueError):
            key.set_dword("value", value)
    with registry.open_key(registry.HKEY_CURRENT_USER, "Software\\cipc-python") as key:
        with pytest.raises(cipc.CipcError) as raised:
            key.get_dword("value")
    assert raised.value.code == 2, "nothing stored"


def test_registry_failures_carry_the_platform_code(store):
    with registry.create_key(registry.HKEY_CURRENT_USER, "Software\\cipc-python", "a\\b") as key:
        key.set_dword("number", 7)
        with pytest.raises(cipc.CipcError) as raised:
            key.get_dword("number")
        assert raised.value.code == 5, "a created key is write-only"
    with registry.open_key(registry.HKEY_CURRENT_USER, "Software\\cipc-python\\a\\b") as key:
        with pytest.raises(cipc.CipcError) as raised:
            key.get_sz("number")
        assert raised.value.code == 1804
        key.delete_value("number")
        with pytest.raises(cipc.CipcError) as raised:
            key.get_dword("number")
        assert raised.value.code == 2
    with pytest.raises(cipc.CipcError) as raised:
        registry.delete_key(registry.HKEY_CURRENT_USER, "Software\\cipc-python", "a")
    assert raised.value.code == 5, "a key with sub-keys stays"
    registry.delete_key_tree(registry.HKEY_CURRENT_USER, "Software\\cipc-python", "a")
    with pytest.raises(cipc.CipcError) as raised:
        registry.open_key(registry.HKEY_CURRENT_USER, "Software\\cipc-python\\a")
    assert raised.value.code == 2
