module.exports = "aÃ(bí €cød€eðŸ˜";
