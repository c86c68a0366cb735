exports.text = "é";
