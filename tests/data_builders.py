"""Small builders shared by the data-model tests."""
from tervane import data

T = data.TypeCodeEnum
M = data.Member

SCALAR_CODES = [
    T.Bool, T.UInt8, T.UInt16, T.UInt32, T.UInt64, T.Int8, T.Int16, T.Int32, T.Int64,
    T.Float32, T.Float64, T.String,
]
NUMERIC_ARRAY_CODES = [
    T.UInt8A, T.UInt16A, T.UInt32A, T.UInt64A, T.Int8A, T.Int16A, T.Int32A, T.Int64A,
    T.Float32A, T.Float64A,
]


def struct_value(*members):
    """A new Value of a Struct with the given Members."""
    return data.TypeDef(T.Struct, list(members)).create()


def one_field(code, name="f"):
    """A new Struct Value with one field of the given type code."""
    return struct_value(M(code, name))


def value_alarm():
    """Struct {value: Float64, alarm: {severity: Int32}}."""
    return struct_value(M(T.Float64, "value"), M(T.Struct, "alarm", [M(T.Int32, "severity")]))
