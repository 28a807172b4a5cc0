# Values read exactly: numpy arrays in either byte order, a Tavlo::Object's items by position, and
# the standard containers as annotations with no include keyword.
import json

import pytest

from conftest import run_script

VALUES = '''
import json
import numpy as np
import vemo

@vemo.func
def doubles(v: "std::vector<double>") -> "std::vector<double>":
    """
    return v;
    """

@vemo.func
def floats(v: "std::vector<float>") -> "std::vector<float>":
    """
    return v;
    """

@vemo.func
def ints(v: "std::vector<int>") -> "std::vector<int>":
    """
    return v;
    """

@vemo.func
def shorts(v: "std::vector<unsigned short>") -> "std::vector<unsigned short>":
    """
    return v;
    """

@vemo.func
def longs(v: "std::vector<long long>") -> "std::vector<long long>":
    """
    return v;
    """

@vemo.func
def rows(v: "std::vector<std::vector<double>>") -> "std::vector<std::vector<double>>":
    """
    return v;
    """

@vemo.func
def records(v: "std::vector<std::tuple<double, int>>") -> "std::vector<std::tuple<double, int>>":
    """
    return v;
    """

@vemo.func
def item(o, i: int):
    """
    return o[i];
    """

@vemo.func
def int_item(o, i: int) -> int:
    """
    return (int)o[i];
    """

@vemo.func
def ordered_set(v: "std::set<int>") -> "std::set<int>":
    """
    return v;
    """

@vemo.func
def hashed_set(v: "std::unordered_set<std::string>") -> "std::unordered_set<std::string>":
    """
    return v;
    """

@vemo.func
def hashed_map(v: "std::unordered_map<std::string, int>") -> "std::unordered_map<std::string, int>":
    """
    return v;
    """

@vemo.func
def ordered_map(v: "std::map<int, std::vector<double>>") -> "std::map<int, std::vector<double>>":
    """
    return v;
    """

@vemo.func
def pair(v: "std::pair<int, std::string>") -> "std::pair<int, std::string>":
    """
    return v;
    """

@vemo.func
def triple(v: "std::tuple<int, double, std::string>") -> "std::tuple<int, double, std::string>":
    """
    return v;
    """

def outcome(call):
    try:
        return ["ok", repr(call())]
    except Exception as e:
        return [type(e).__name__, str(e)]

class Seq:
    def __getitem__(self, i):
        if i >= 3:
            raise IndexError("Seq ends at 3")
        return i * 10

fields = np.array([(1.5, 2), (3.5, -4)], dtype=[("a", ">f8"), ("b", ">i4")])
native_fields = fields.astype([("a", "<f8"), ("b", "<i4")])
print(json.dumps({
    "arrays": [
        outcome(lambda: doubles(np.array([1.0, 2.5], ">f8"))),
        outcome(lambda: doubles(np.array([1.0, 2.5], "<f8"))),
        outcome(lambda: doubles(np.arange(6, dtype=">f8")[::2])),
        outcome(lambda: floats(np.array([0.5, -3], ">f4"))),
        outcome(lambda: ints(np.array([1, -2], ">i4"))),
        outcome(lambda: shorts(np.array([1, 65535], ">u2"))),
        outcome(lambda: longs(np.array([2**40, -5], ">i8"))),
        outcome(lambda: rows(np.array([[1, 2], [3, 4]], ">f8"))),
        outcome(lambda: doubles(fields["a"])),
        outcome(lambda: ints(fields["b"])),
        outcome(lambda: records(fields)),
        outcome(lambda: records(native_fields)),
        outcome(lambda: doubles(fields)),
    ],
    "items": [
        outcome(lambda: item([1, 2], 1)),
        outcome(lambda: item([1, 2], -1)),
        outcome(lambda: item([1, 2], 2)),
        outcome(lambda: item((1, 2), -3)),
        outcome(lambda: item(5, 0)),
        outcome(lambda: item("abc", 1)),
        outcome(lambda: item(range(5), 2)),
        outcome(lambda: item(np.arange(4).reshape(2, 2), 1)),
        outcome(lambda: item(Seq(), 1)),
        outcome(lambda: item(Seq(), 3)),
        outcome(lambda: item({1: "a"}, 1)),
        outcome(lambda: item({1: "a"}, 2)),
        outcome(lambda: int_item((7, 8), 1)),
        outcome(lambda: int_item((7, 8), -1)),
        outcome(lambda: int_item((7, 8), 2)),
        outcome(lambda: int_item([7, 8], 2)),
        outcome(lambda: int_item(None, 0)),
    ],
    "containers": [
        outcome(lambda: ordered_set({3, 1, 2})),
        outcome(lambda: sorted(hashed_set(["b", "a", "b"]))),
        outcome(lambda: sorted(hashed_map({"x": 1, "y": 2}).items())),
        outcome(lambda: ordered_map({2: [0.5], 1: []})),
        outcome(lambda: pair([4, "four"])),
        outcome(lambda: triple((1, 2, "x"))),
    ],
}))
'''


@pytest.fixture(scope="module")
def report(tmp_path_factory):
    folder = tmp_path_factory.mktemp("values")
    return json.loads(run_script(folder, VALUES).stdout.splitlines()[-1])


def test_arrays_convert_in_either_byte_order(report):
    assert report["arrays"] == [
        ["ok", "[1.0, 2.5]"],
        ["ok", "[1.0, 2.5]"],
        ["ok", "[0.0, 2.0, 4.0]"],  # strided
        ["ok", "[0.5, -3.0]"],
        ["ok", "[1, -2]"],
        ["ok", "[1, 65535]"],
        ["ok", str([2**40, -5])],
        ["ok", "[[1.0, 2.0], [3.0, 4.0]]"],  # each row a big-endian array
        ["ok", "[1.5, 3.5]"],  # a record's field: a strided big-endian view
        ["ok", "[2, -4]"],
        ["ok", "[(1.5, 2), (3.5, -4)]"],  # whole records go field by field
        ["ok", "[(1.5, 2), (3.5, -4)]"],
        ["TypeError", "doubles(): argument 'v': item 0: expected float, got numpy.void"],
    ]


def test_items_by_position_are_read_as_python_reads_them(report):
    assert report["items"] == [
        ["ok", "2"],
        ["ok", "2"],  # a negative index counts from the end
        ["IndexError", "list index out of range"],
        ["IndexError", "tuple index out of range"],
        ["TypeError", "'int' object is not subscriptable"],
        ["ok", "'b'"],
        ["ok", "2"],
        ["ok", "array([2, 3])"],
        ["ok", "10"],
        ["IndexError", "Seq ends at 3"],  # the sequence's own error
        ["ok", "'a'"],
        ["ok", "None"],  # a dict's missing key
        ["ok", "8"],
        ["ok", "8"],
        ["IndexError", "tuple index out of range"],
        ["IndexError", "list index out of range"],
        ["TypeError", "'NoneType' object is not subscriptable"],
    ]


def test_standard_containers_need_no_include(report):
    assert report["containers"] == [
        ["ok", "{1, 2, 3}"],
        ["ok", "['a', 'b']"],
        ["ok", "[('x', 1), ('y', 2)]"],
        ["ok", "{1: [], 2: [0.5]}"],
        ["ok", "(4, 'four')"],
        ["ok", "(1, 2.0, 'x')"],
    ]
