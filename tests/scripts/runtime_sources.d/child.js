print("child: é", "€".length);
