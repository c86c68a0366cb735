exports.text = "neighbour after a byte-order mark";
