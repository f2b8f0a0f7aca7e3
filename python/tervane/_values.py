"""Readable and JSON renderings of PV values, shared by the command-line tool and the demo."""
import array
import json


def is_enum(field):
    """True for the dictionary form of an enumeration field (``index`` and ``choices``)."""
    return isinstance(field, dict) and "index" in field and "choices" in field


def _leaf(value):
    """A field that has no plain Python form (a union or an any field): its text, or None."""
    from tervane import data

    if value.storageType() == data.StoreTypeEnum.Null:
        return None
    return repr(value).strip()


def plain(obj):
    """Turns what ``Value.as_py`` returns (and dictionaries of it) into JSON-ready data."""
    from tervane import data

    if isinstance(obj, data.Value):
        obj = obj.as_py()
        if isinstance(obj, data.Value):  # as_py hands back fields it cannot convert
            return _leaf(obj)
    if isinstance(obj, dict):
        return {str(k): plain(v) for k, v in obj.items()}
    if isinstance(obj, (list, tuple)):
        return [plain(v) for v in obj]
    if isinstance(obj, array.array):
        return obj.tolist()
    if isinstance(obj, (bytes, bytearray, memoryview)):
        return bytes(obj).decode("utf-8", "replace")
    return obj


def _text(obj):
    if isinstance(obj, str):
        return obj
    return json.dumps(obj)


def render(value):
    """One readable line for a value.

    A structure with a field ``value`` (a Normative Type) shows that field; an enumeration
    shows its current choice and index; any other structure shows its JSON form.
    """
    fields = plain(value)
    if isinstance(fields, dict) and "value" in fields:
        field = fields["value"]
        if is_enum(field):
            index, choices = field["index"], field["choices"]
            if isinstance(index, int) and 0 <= index < len(choices):
                return f"{choices[index]} (index {index})"
            return f"index {index}"
        return _text(field)
    return _text(fields)


def channel_names(reply):
    """The channel names in the reply to a channel listing (a string array in ``value``)."""
    fields = plain(reply)
    if isinstance(fields, dict):
        fields = fields.get("value", [])
    if isinstance(fields, list):
        return [str(name) for name in fields]
    return [] if fields is None else [str(fields)]
