# Native functions whose generated sources examples/generate_and_register.py ships and builds.
import vemo


@vemo.func(lang="cpp")
def hypot2(x: float, y: float) -> float:
    """
    return x * x + y * y;
    """


@vemo.func(lang="cpp")
def repeat(text: str, times: int) -> str:
    """
    std::string out;
    for (int i = 0; i < times; i++) out += text;
    return out;
    """
