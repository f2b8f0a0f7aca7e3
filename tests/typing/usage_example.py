"""A typed program using tervane's client and server; mypy --strict checks it against the stubs."""
import asyncio

from tervane import client, data, nt, server


def make_server() -> tuple[server.Server, server.SharedPV]:
    counter = server.SharedPV(nt=nt.NTScalar(data.TypeCodeEnum.Int64).build(),
                              initial={"value": 0})

    def add(pv: server.SharedPV, op: server.ExecOp, request: data.Value) -> None:
        reply = nt.NTScalar(data.TypeCodeEnum.Float64).create()
        reply["value"] = request["query.a"].as_float() + request["query.b"].as_float()
        op.reply(reply)

    adder = server.SharedPV()
    adder.onRPC(add)
    srv = server.Server(provider={"counter": counter, "add": adder})
    sources: list[tuple[str, int]] = srv.listSource()
    assert sources
    return srv, counter


async def use_client(ctx: client.Context) -> float:
    value: data.Value = await ctx.get("counter")
    count: int = value["value"].as_int()
    await ctx.put("counter", {"value": count + 1})
    total = await asyncio.wait_for(ctx.rpc("add", a=1, b=2.5), 5.0)
    subscription = ctx.monitor("counter", mask_connected=False)
    async for entry in subscription:
        if isinstance(entry, client.Finished):
            break
        if isinstance(entry, RuntimeError):
            continue
        fields: dict[str, object] = entry.as_dict()
        assert "value" in fields
        break
    subscription.cancel()
    async for found in ctx.discover(do_ping=False):
        online: bool = found.event == client.EventTypeEnum.Online
        address: str = found.server
        assert online or address
        break
    names = (await ctx.list("127.0.0.1:5075")).get("value")
    assert names is None or names.type().is_array()
    return total["value"].as_float()


def main() -> None:
    srv, counter = make_server()
    with srv:
        update = counter_value = nt.NTScalar(data.TypeCodeEnum.Int64).create()
        counter_value.value = 5
        counter.post(update)
        ctx = client.Context()
        try:
            print(asyncio.run(use_client(ctx)))
        finally:
            ctx.close()


if __name__ == "__main__":
    main()
