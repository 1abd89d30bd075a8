"""quovrapy._qvr - the constants class QVR (platform stand-in).

Owns the constants only: the class QVR and the library's object types. The values are those
of interfaces/zevodovar130.h; a stand-in test keeps the two in step. Imports nothing, so every
module can read QVR at load time.
"""


class QVR:
    """Constants of the quovrapy package."""

    INFINITY = 1e50
    UNDEFINED = 1e51
    MAXINT = 2147483647

    MINIMIZE = 1
    MAXIMIZE = -1

    LESS_EQUAL = '<'
    GREATER_EQUAL = '>'
    EQUAL = '='

    CONTINUOUS = 'C'
    BINARY = 'B'
    INTEGER = 'I'
    SEMICONT = 'S'
    SEMIINT = 'N'

    ERROR_NULL_ARGUMENT = 502
    ERROR_INVALID_ARGUMENT = 503
    ERROR_UNKNOWN_ATTRIBUTE = 504
    ERROR_DATA_NOT_AVAILABLE = 505
    ERROR_INDEX_OUT_OF_RANGE = 506
    ERROR_NOT_IN_MODEL = 507
    ERROR_OPTIMIZATION_IN_PROGRESS = 508
    ERROR_ATTR_TYPE_MISMATCH = 509
    ERROR_ATTR_NOT_SETTABLE = 510
    ERROR_FILE_WRITE = 511
    ERROR_BATCH_STATE = 512
    ERROR_UNKNOWN_BATCH = 513
    INTERNAL = 599

    BATCH_CREATED = 1
    BATCH_SUBMITTED = 2
    BATCH_ABORTED = 3
    BATCH_FAILED = 4
    BATCH_COMPLETED = 5

    class Error:
        """Library status codes."""

        NULL_ARGUMENT = 502
        INVALID_ARGUMENT = 503
        UNKNOWN_ATTRIBUTE = 504
        DATA_NOT_AVAILABLE = 505
        INDEX_OUT_OF_RANGE = 506
        NOT_IN_MODEL = 507
        OPTIMIZATION_IN_PROGRESS = 508
        ATTR_TYPE_MISMATCH = 509
        ATTR_NOT_SETTABLE = 510
        FILE_WRITE = 511
        BATCH_STATE = 512
        UNKNOWN_BATCH = 513

    class attr:
        """Attributes of models and their elements.

        Model attributes: NumVars, NumConstrs, NumQConstrs, NumGenConstrs, NumNZs, NumQNZs,
        ModelSense, ObjCon, ObjVal, ModelName.
        Variable attributes: LB, UB, Obj, Start, X, VType, VarName, Priority.
        Linear constraint attributes: RHS, Sense, ConstrName, Pi.
        Quadratic constraint attributes: QCRHS, QCSense, QCName, QCPi.
        General constraint attributes: GenConstrName, GenConstrType, IISGenConstrForce.
        """


# The library's object types (QVR_OBJTYPE_* of interfaces/zevodovar130.h): the element kinds the
# stand-in's modules pass to its native calls. Not in QVR, which holds the package's constants.
OBJTYPE_MODEL = 0
OBJTYPE_VAR = 1
OBJTYPE_CONSTR = 2
OBJTYPE_SOS = 3
OBJTYPE_QCONSTR = 4
OBJTYPE_GENCONSTR = 5
