"""The shape of the client API: exception classes, constructors and argument rules."""
import itertools

import pytest

from tervane import client

EXCEPTIONS = [client.RemoteError, client.Connected, client.Disconnected, client.Finished]


@pytest.mark.parametrize("exc", EXCEPTIONS)
def test_client_exceptions_derive_from_runtime_error_only(exc):
    assert exc.__bases__ == (RuntimeError,)
    assert exc.__module__ == "_tervane.client"


@pytest.mark.parametrize("a, b", list(itertools.permutations(EXCEPTIONS, 2)))
def test_client_exceptions_are_unrelated(a, b):
    assert not issubclass(a, b)


@pytest.mark.parametrize("cls", [client.Operation, client.Subscription, client.Discover])
def test_handles_cannot_be_made_from_python(cls):
    with pytest.raises(TypeError):
        cls()


@pytest.mark.parametrize("call", [
    lambda ctx: client.Context(1),
    lambda ctx: ctx.get(name="x"),
    lambda ctx: ctx.put("x"),
    lambda ctx: ctx.put(name="x", value=1),
    lambda ctx: ctx.list(),
    lambda ctx: ctx.rpc(),
    lambda ctx: ctx.get(5),
])
def test_wrong_arguments_raise_type_error_before_any_request(call):
    with pytest.raises(TypeError):
        call(client.Context())


def test_context_close_can_be_called_twice():
    ctx = client.Context()
    assert ctx.close() is None
    ctx.close()
