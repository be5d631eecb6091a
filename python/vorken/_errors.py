"""The exception every coding failure raises."""


class VorkenError(ValueError):
    """A failure of the codec: ``message`` is the text the command line prints
    after "VORKEN Error: ", ``code`` the exit status it ends with for the same
    input (1 parameters, 3 headers, 4 coding and damaged data, 100 internal).
    """

    def __init__(self, message, code):
        super().__init__(message, code)
        self.message = message
        self.code = code

    def __str__(self):
        return self.message
