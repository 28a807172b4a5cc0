# Instances of a native class in vemo.Pack and vemo.Unpack: Track (track.h) writes and reads itself.
import vemo


@vemo.object(include="track.h", serialization=1)
class Track:
    name: str = "__bind__: m_name"
    meta: "Tavlo::Object" = "__bind__: m_meta"

    def add(self, x: "double"):
        pass

    def size(self) -> "long long":
        pass

    def last(self) -> "double":
        pass


a, b = Track(), Track()
a.name, b.name = "left", "right"
for i in range(5):
    a.add(i * 0.5)
    b.add(-i)
a.meta = {"unit": "m", "tags": ["x", "y"]}

data = vemo.Pack({"tracks": [a, b, a]})
print("packed bytes:", len(data), "| full class name written", data.count(b"Tavlo::"), "time")
back = vemo.Unpack(data)
for t in back["tracks"]:
    print(t.name, t.size(), t.last(), t.meta)
